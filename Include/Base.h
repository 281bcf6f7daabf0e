// Base types shared by every firmware source, in the firmware's own naming.
// Both builds (the PE32+ image and the host libraries) are LP64/LLP64 x86-64,
// so every fixed-width type is spelled with a width-explicit builtin type:
// `long` is 32 bits on the image target and 64 bits on the host.
#ifndef KELVANE_BASE_H_
#define KELVANE_BASE_H_

typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef short              INT16;
typedef unsigned int       UINT32;
typedef int                INT32;
typedef unsigned long long UINT64;
typedef long long          INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef char16_t           CHAR16;  // UTF-16 literals are written u"..." in both builds
typedef void               VOID;

static_assert (sizeof (UINT8) == 1, "");
static_assert (sizeof (UINT16) == 2, "");
static_assert (sizeof (UINT32) == 4, "");
static_assert (sizeof (UINT64) == 8, "");
static_assert (sizeof (UINTN) == sizeof (void *), "UINTN is pointer-sized");
static_assert (sizeof (CHAR16) == 2, "");
static_assert (sizeof (BOOLEAN) == 1, "");

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static

#define TRUE  ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

// The null pointer constant is spelled so that an assertion's expression text
// reads "((void *) 0)" after macro expansion, as the firmware's reports do.
// C++ converts it only where a VOID * is expected and compares it with any
// pointer; a typed pointer is initialised or passed null with nullptr.
#ifdef NULL
#undef NULL
#endif
#define NULL ((void *) 0)

// Every function table that crosses a module boundary uses the UEFI calling
// convention, in the image and on the host alike, so the host platform can
// serve a natively built module and a loaded PE32+ image with one set of tables.
#define EFIAPI __attribute__ ((ms_abi))

// Variable argument lists of EFIAPI functions follow the Microsoft x64 layout.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_ms_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)         __builtin_va_arg (Marker, TYPE)
#define VA_END(Marker)               __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)         __builtin_ms_va_copy (Dest, Start)

// Firmware functions have C linkage so that the image's symbols, a host
// module's exported symbols and the names used in reports are the same.
#ifdef __cplusplus
#define KELVANE_EXTERN_C_BEGIN extern "C" {
#define KELVANE_EXTERN_C_END }
#else
#define KELVANE_EXTERN_C_BEGIN
#define KELVANE_EXTERN_C_END
#endif

// For a function that reports its own return address as where it was called
// from: never inlined (the address would be its caller's caller's) and, where
// the compiler can promise it (clang), never reached by a tail call, which
// would hand it its caller's return address. gcc has no such promise for a
// callee; its host build is only a stand-in for the image.
#if defined (__clang__)
#define KELVANE_REPORTS_ITS_CALLER __attribute__ ((noinline, not_tail_called))
#else
#define KELVANE_REPORTS_ITS_CALLER __attribute__ ((noinline))
#endif

#define OFFSET_OF(TYPE, Field) ((UINTN) __builtin_offsetof (TYPE, Field))
#define ARRAY_SIZE(Array) (sizeof (Array) / sizeof ((Array)[0]))
#define BIT0  0x00000001u
#define BIT1  0x00000002u
#define BIT2  0x00000004u
#define BIT3  0x00000008u
#define BIT4  0x00000010u
#define BIT5  0x00000020u
#define BIT6  0x00000040u
#define BIT7  0x00000080u
#define BIT9  0x00000200u
#define BIT15 0x00008000u
#define BIT23 0x00800000u
#define BIT31 0x80000000u
#define BIT63 0x8000000000000000ull

#define MAX_ADDRESS 0xFFFFFFFFFFFFFFFFull
#define MAX_UINT8   0xFFu
#define MAX_UINT16  0xFFFFu
#define MAX_UINT32  0xFFFFFFFFu
#define MAX_UINT64  0xFFFFFFFFFFFFFFFFull

#define SIGNATURE_16(A, B)        ((UINT16)((A) | ((B) << 8)))
#define SIGNATURE_32(A, B, C, D)  ((UINT32)(SIGNATURE_16 (A, B) | ((UINT32) SIGNATURE_16 (C, D) << 16)))

// A GUID in the UEFI byte layout.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} GUID;
static_assert (sizeof (GUID) == 16, "GUID is 16 bytes");
static_assert (OFFSET_OF (GUID, Data4) == 8, "");

// Status values. RETURN_STATUS is an open integer, never an enum: firmware
// returns values outside any list, and EFI_ERROR tests only the top bit.
typedef UINTN RETURN_STATUS;

#define MAX_BIT            0x8000000000000000ull
#define ENCODE_ERROR(a)    ((RETURN_STATUS)(MAX_BIT | (a)))
#define ENCODE_WARNING(a)  ((RETURN_STATUS)(a))
#define RETURN_ERROR(a)    (((INTN)(RETURN_STATUS)(a)) < 0)

#define RETURN_SUCCESS               ((RETURN_STATUS) 0)
#define RETURN_LOAD_ERROR            ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER     ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED           ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define RETURN_NOT_READY             ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR          ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED       ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL           ENCODE_ERROR (11)
#define RETURN_NO_MEDIA              ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED         ENCODE_ERROR (13)
#define RETURN_NOT_FOUND             ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED         ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE           ENCODE_ERROR (16)
#define RETURN_NO_MAPPING            ENCODE_ERROR (17)
#define RETURN_TIMEOUT               ENCODE_ERROR (18)
#define RETURN_NOT_STARTED           ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED       ENCODE_ERROR (20)
#define RETURN_ABORTED               ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR            ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR            ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR        ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION  ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION    ENCODE_ERROR (26)
#define RETURN_CRC_ERROR             ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA          ENCODE_ERROR (28)
#define RETURN_END_OF_FILE           ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE      ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA      ENCODE_ERROR (33)

#define RETURN_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA       ENCODE_WARNING (5)

#endif  // KELVANE_BASE_H_
