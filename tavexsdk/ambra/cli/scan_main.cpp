// Lists the sensor-serving participants ("master*") of domain 0 with their network addresses.
#include <iostream>

#include "ambra/cli/publisher_monitor.h"
#include "utils/value/value.h"

int main() {
    tavex::Dict found;
    for (const auto& [name, address] : ambra::cli::scan_node()) {
        found.items.emplace_back(tavex::Value(name), tavex::Value(address));
    }
    std::cout << tavex::py_repr(tavex::Value(std::move(found))) << std::endl;
    return 0;
}
