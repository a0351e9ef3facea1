#include "platform/mfc/Afx.h"

// The program's entry runs the application object, as the platform's does.
int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
