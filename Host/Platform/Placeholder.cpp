// Defines one function that takes no arguments and returns zero.
int KelvaneHostPlaceholder () { return 0; }
