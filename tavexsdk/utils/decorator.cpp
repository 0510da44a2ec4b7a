/*
 * Builds the deprecation text: the name, then "。" and the reason when it is present and not empty.
 */
#include "utils/decorator.h"

namespace tavex {

std::string deprecation_message(const std::string& name, const std::optional<std::string>& reason) {
    std::string message = "函数 " + name + " 已弃用";
    if (reason && !reason->empty()) message += "。" + *reason;
    return message;
}

}  // namespace tavex
