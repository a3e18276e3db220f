// The extended-attribute naming convention of kelfs-fuse.
#include "tools/fuse/xattr_names.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kUserPrefix[] = "user.";
constexpr const char kTypePrefix[] = "user.kel.type.";

bool starts_with(const char* text, const char* prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

}  // namespace

xattr_kind parse_xattr_name(const char* name, std::string* attribute)
{
	// Cleared first so that a foreign name leaves an empty string, not the caller's old one.
	attribute->clear();
	if (name == nullptr)
		return xattr_kind::foreign;
	// The type prefix itself starts with "user.", so it must be tested first; otherwise
	// "user.kel.type.A" would come back as a value named "kel.type.A".
	if (starts_with(name, kTypePrefix)) {
		const char* rest = name + strlen(kTypePrefix);
		if (*rest == '\0')
			return xattr_kind::foreign;
		*attribute = rest;
		return xattr_kind::type;
	}
	if (starts_with(name, kUserPrefix)) {
		const char* rest = name + strlen(kUserPrefix);
		if (*rest == '\0')
			return xattr_kind::foreign;
		*attribute = rest;
		return xattr_kind::value;
	}
	return xattr_kind::foreign;
}

std::string value_xattr_name(const std::string& attribute)
{
	return kUserPrefix + attribute;
}

std::string type_xattr_name(const std::string& attribute)
{
	return kTypePrefix + attribute;
}

bool is_text_value(const void* value, size_t length)
{
	const unsigned char* bytes = static_cast<const unsigned char*>(value);
	for (size_t i = 0; i < length; i++) {
		unsigned char c = bytes[i];
		if (c == '\0') {
			// A NUL passes only as the last byte: "a\0" is text, "a\0b" is not.
			if (i + 1 != length)
				return false;
			continue;
		}
		// Bytes from 0x80 up pass, so UTF-8 counts as text.
		if (c < 0x20 && c != '\t' && c != '\r' && c != '\n')
			return false;
		if (c == 0x7f)
			return false;
	}
	return true;
}

// An empty value has no byte to fail the test and so gets kTypeString.
uint32_t inferred_type(const void* value, size_t length)
{
	return is_text_value(value, length) ? kTypeString : kTypeRaw;
}

std::string format_type(uint32_t type)
{
	char text[kTypeTextLength + 1];
	snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(type));
	return text;
}

bool parse_type(const void* value, size_t length, uint32_t* type)
{
	const char* text = static_cast<const char*>(value);
	// The length is compared first, so the ninth byte is read only when there is one.
	if (length == kTypeTextLength + 1 && text[kTypeTextLength] == '\0')
		length--;
	if (length != kTypeTextLength)
		return false;
	uint32_t result = 0;
	for (size_t i = 0; i < kTypeTextLength; i++) {
		int digit = hex_digit(text[i]);
		if (digit < 0)
			return false;
		// Each digit adds four low bits: "4C" gives 0x4, then 0x4C; eight digits exactly fill the
		// 32 bits.
		result = (result << 4) | static_cast<uint32_t>(digit);
	}
	*type = result;
	return true;
}
