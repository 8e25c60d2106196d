// frontend/main.cpp
// The program's entry point: the command line, the path check, one pass and
// the closing report.

#include "frontend/frontend.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/scratch.h"
#include "platform/system.h"

int main(int argc, char** argv)
{
    qzf::platform::guardStandardDescriptors();
    qzf::platform::installSignalCleanup();
    const int status = qzf::runCommand(qzf::platform::commandWords(argc, argv));
    qzf::platform::finishConsole();
    qzf::platform::removeUnfinishedFiles();
    return status;
}
