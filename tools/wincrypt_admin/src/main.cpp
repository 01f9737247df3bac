#include "admin_command.h"

#include <iostream>
#include <locale>

int main(int argc, char **argv)
{
    std::locale::global(std::locale("C.UTF-8"));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    orvalen::plugin::wincrypt::admin::AdminCommand command(std::cin, std::cout, std::cerr);
    return command.run(arguments);
}
