// A process that does nothing, linked as kelvane-sim is (the host library and
// its shared libraries): what starting any such process costs, in time and
// memory, for the figure sheet to set the tool's default run beside.
int main () { return 0; }
