// Reading the string members of one JSON object, in file order, through the
// JSON library's event (SAX) interface: the library's own document type
// would keep only one of two members with the same name, and not their
// order. The library may throw; nothing leaves this module but a returned
// value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// For a member name of the top-level object, the text it fills, or nullptr
// when the member is to be ignored.
using MemberTarget = std::function<std::string*(std::string_view memberName)>;

// Reads jsonText as one JSON object, or null (an object without members).
// Members are met in file order, so the last of a repeated member wins. A
// string fills its member's text; null leaves it as it was; a member that
// fills a text but holds a number, boolean, object, array or a string with a
// NUL character fails the read; members that fill nothing may hold any
// value, numbers beyond the range of a double included. False when the text
// is not such an object, or anything follows it.
bool ReadStringMembers(std::string jsonText, const MemberTarget& targetFor) noexcept;
