// Command registry: maps console command names to their handlers.
//
// Modules register from their initialisation functions; the console hands
// each finished line to cliDoCommand. The registry needs no init call, so
// registrations work from the start, and "help" is always there.
#pragma once

// argv[0] is the command name as typed; 0 means done, negative not done.
typedef int cliHandler_t(int argc, char** argv, int flags);

// A command as the registry keeps it, and as a module with several may list
// its own for the calls of cliRegisterCommand.
struct cliCommand_t {
    const char* name;
    cliHandler_t* handler;
    const char* helpText;
};

// name and helpText must stay valid for the program's life. A registration
// beyond the table's room is refused silently.
void cliRegisterCommand(const char* name, cliHandler_t* handler, const char* helpText);

// Splits line (at most len bytes, NUL-terminated) in place into words and
// runs the command named by the first. Returns the handler's result, 0 for
// an empty line, -1 for an unknown command.
int cliDoCommand(char* line, int len);
