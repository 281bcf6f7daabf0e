// Forced into every firmware source ahead of everything else: the firmware
// tree is freestanding, so what needs a hosted runtime must not appear there.
#ifndef KELVANE_FIRMWARE_RULES_H_
#define KELVANE_FIRMWARE_RULES_H_

#pragma GCC poison malloc calloc realloc free printf fprintf sprintf snprintf puts
#pragma GCC poison std new delete throw try catch typeid dynamic_cast

#endif
