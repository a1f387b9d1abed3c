// Entry points of the simulated host's programs; one executable carries them all and picks one
// by the name it was started under.
#pragma once

namespace qmsim {
int launchdMain(int argc, char** argv);
int launchctlMain(int argc, char** argv);
int nfsdMain(int argc, char** argv);
int rpcinfoMain(int argc, char** argv);
int mountNfsMain(int argc, char** argv);
int codesignMain(int argc, char** argv);
int plutilMain(int argc, char** argv);
int statMain(int argc, char** argv);
int lsMain(int argc, char** argv);
int xattrMain(int argc, char** argv);
int switchMain(int argc, char** argv);
int pauseMain(int argc, char** argv);
}  // namespace qmsim
