// The qm-client tool's own source, compiled into the multi-call program with its entry renamed,
// so that the desktop app of the simulated host behaves exactly as the tool does.
#define main qmClientMain
#include "tools/qm-client/main.cpp"
#undef main
