// Console variables: a table of up to 16 named integer, string or float
// variables, and the "varadd" command meant to declare them.
#pragma once

// Empties the table and registers "varadd". Returns 0.
int clivarInit(void);

// "varadd": reports on standard output how many words it got; declares
// nothing yet and always fails (-1).
int addVariableHandler(int argc, char** argv, int flags);
