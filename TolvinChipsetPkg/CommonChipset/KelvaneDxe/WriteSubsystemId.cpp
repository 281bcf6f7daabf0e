// Placeholder: replaced by the generic subsystem ID write.
#include "KelvaneDxe.h"
