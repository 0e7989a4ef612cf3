#include "services/cli.h"

#include "console/clichar.h"

namespace {

// Room for the board's commands with some to spare; "help" comes on top.
constexpr int kMaxCommands = 40;
constexpr int kMaxWords = 16;

int helpHandler(int argc, char** argv, int flags);

// The registry's own command, first in the listing, in flash. The table of
// the registered ones is zeroed at start-up, before any code runs, and
// costs no flash (an initialised one would be copied from flash).
constexpr cliCommand_t kHelp = {"help", helpHandler, "lists the commands"};
cliCommand_t commands[kMaxCommands];
int commandCount;

void listCommand(const cliCommand_t& command) { clicharReply("%-10s %s\r\n", command.name, command.helpText); }

int helpHandler(int argc, char** argv, int flags) {
    (void)argc;
    (void)argv;
    (void)flags;
    listCommand(kHelp);
    for (int i = 0; i < commandCount; ++i) listCommand(commands[i]);
    return 0;
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Exact match. A loop of our own: the C library's word-at-a-time strcmp
// costs half a kilobyte of flash for the one caller.
bool sameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

const cliCommand_t* findCommand(const char* name) {
    if (sameName(kHelp.name, name)) return &kHelp;
    for (int i = 0; i < commandCount; ++i)
        if (sameName(commands[i].name, name)) return &commands[i];
    return nullptr;
}

}  // namespace

void cliRegisterCommand(const char* name, cliHandler_t* handler, const char* helpText) {
    if (name == nullptr || handler == nullptr || commandCount >= kMaxCommands) return;
    commands[commandCount] = {name, handler, helpText != nullptr ? helpText : ""};
    ++commandCount;
}

int cliDoCommand(char* line, int len) {
    if (line == nullptr || len <= 0) return 0;

    // A line without its NUL inside len is cut at the last byte, so no
    // word runs past the buffer.
    int textLen = 0;
    while (textLen < len && line[textLen] != '\0') ++textLen;
    if (textLen == len) line[--textLen] = '\0';

    char* argv[kMaxWords + 1] = {};
    int argc = 0;
    int pos = 0;
    while (argc < kMaxWords) {
        while (pos < textLen && isBlank(line[pos])) ++pos;
        if (pos >= textLen) break;
        argv[argc++] = &line[pos];
        while (pos < textLen && !isBlank(line[pos])) ++pos;
        if (pos < textLen) line[pos++] = '\0';
    }
    if (argc == 0) return 0;

    const cliCommand_t* pCmd = findCommand(argv[0]);
    if (pCmd == nullptr) {
        clicharReply("%s: unknown command\r\n", argv[0]);
        return -1;
    }
    return pCmd->handler(argc, argv, 0);
}
