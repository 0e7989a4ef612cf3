#include "console/clivar.h"

#include <cstdio>

#include "services/cli.h"

namespace {

enum clivarType { unused = 0, integer = 1, string = 2, singleFloat = 3 };

struct cliVariable_tag {
    clivarType varType;  // unused marks a free entry
    char variableName[16];
    char variableValue[16];  // the value as text
    union {
        int sint;
        float single;
    } u;
};
typedef cliVariable_tag cliVariable;

constexpr int kTableSize = 16;

[[maybe_unused]] cliVariable variableTable[kTableSize];
int variableTableLen = 0;
const char* const varaddHelpText = "varadd <name> [-i -f -s] <value>";

}  // namespace

// Every entry starts unused: the table is zeroed with the rest of the
// uninitialised data before any code runs, and unused is 0. Nothing fills
// or reads it yet, so the image gives it no RAM until something does.
static_assert(unused == 0, "a zeroed entry is a free one");

int clivarInit(void) {
    variableTableLen = 0;
    cliRegisterCommand("varadd", addVariableHandler, varaddHelpText);
    return 0;
}

int addVariableHandler(int argc, char** argv, int flags) {
    (void)flags;
    std::printf("%s: [%d] arguments\n", argv[0], argc);
    if (variableTableLen == kTableSize) return -1;
    if (argc != 3) return -1;
    // Declaring a variable is not settled yet: the table stays as it is.
    return -1;
}
