/*
 * Builds the comparison key of a name: backslashes become "/", and a to z become capitals.
 */
#include "names.hpp"

#include <cstdint>

namespace sz {

std::u16string AsciiNameKey(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key) {
        if (c == u'\\') c = u'/';
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return key;
}

}  // namespace sz
