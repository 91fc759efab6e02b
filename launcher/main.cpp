// Entry of kqvoice64. The command line is not used; on Windows the program is
// built for the GUI subsystem, so it has neither window nor console.
#include "launcher/launcher.h"

int main() { return launcher::RunLauncher(); }
