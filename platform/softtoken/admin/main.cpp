/*
 * Hands the arguments after the program's name to AdminCommand and exits with its result.
 */
#include "admin_command.h"

#include <iostream>

int main(int argc, char **argv)
{
    return orvalen::plugin::softtoken::AdminCommand({argv + 1, argv + argc})
        .run(std::cin, std::cout, std::cerr);
}
