// How Linux extended attributes map onto the volume's typed attributes.
//
//   user.NAME            the attribute NAME; its value bytes are exactly the
//                        attribute's bytes.
//   user.kel.type.NAME   the type code of NAME as 8 hexadecimal digits
//                        ("4C4F4E47" for 'LONG').
//
// This is the convention of the host-attribute calls (platform/hostattr.h),
// so a tree copied between a host file system and a mounted volume keeps its
// types either way.  A value written without a type gets 'CSTR' when it is
// text and 'RAWT' otherwise; writing user.NAME keeps the type NAME already
// has.  Writing user.kel.type.NAME gives NAME that type (an empty value of
// it when NAME does not exist yet), so a restore works in either order;
// removing it gives NAME its inferred type back.  The type entry is listed
// only when it carries something the value alone would not tell.  Other name
// spaces (security., system., trusted.) do not exist on a volume.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <string>

constexpr uint32_t kTypeString = 0x43535452;  // 'CSTR'
constexpr uint32_t kTypeRaw = 0x52415754;     // 'RAWT', as HOST_ATTR_RAW_TYPE

// The digits of a type entry's value, without a terminator.
constexpr size_t kTypeTextLength = 8;

enum class xattr_kind {
	value,    // user.NAME
	type,     // user.kel.type.NAME
	foreign,  // another name space, or no attribute name at all
};

// Splits an extended attribute's name; `attribute` receives NAME for the two
// kinds that have one.
xattr_kind parse_xattr_name(const char* name, std::string* attribute);

// The extended attribute names of the attribute `attribute`.
std::string value_xattr_name(const std::string& attribute);
std::string type_xattr_name(const std::string& attribute);

// Whether `length` bytes are text: no control characters but tab, CR and
// LF, and at most one NUL, at the very end.
bool is_text_value(const void* value, size_t length);

// The type a value without a recorded type gets.
uint32_t inferred_type(const void* value, size_t length);

// The type code as 8 upper-case hexadecimal digits.
std::string format_type(uint32_t type);

// Reads a type entry's value: exactly 8 hexadecimal digits, optionally
// followed by one NUL.  False for anything else.
bool parse_type(const void* value, size_t length, uint32_t* type);
