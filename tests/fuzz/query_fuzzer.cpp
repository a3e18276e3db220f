// The query language on arbitrary text: parsing, the printed form, negation,
// scoring and index choice, and matching against an in-memory node whose
// name, size, time and attribute values also come from the input.
//
// Input: the query text up to the first 0 byte; then a selector byte, the
// node's name up to the next 0 byte, its size and modification time (8 bytes
// each), a length byte, and the rest as the bytes of every attribute value.
// The selector decides which type each attribute name answers with (or that
// it is missing or unreadable), whether the node has a name, and the types of
// the live-update and conversion calls.
#include "core/Query.h"
#include "core/kel.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kel_fuzz::ByteReader;

namespace {

const uint32_t kTypes[] = {
	KEL_STRING_TYPE,
	KEL_MIME_STRING_TYPE,
	KEL_INT32_TYPE,
	KEL_UINT32_TYPE,
	KEL_INT64_TYPE,
	KEL_UINT64_TYPE,
	KEL_FLOAT_TYPE,
	KEL_DOUBLE_TYPE,
	0x52415754,  // a type the language does not compare
};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

uint32_t NameHash(const char* name)
{
	uint32_t hash = 2166136261u;
	for (; *name != '\0'; name++)
		hash = (hash ^ uint8_t(*name)) * 16777619u;
	return hash;
}

// A node made from the input.  Every attribute holds the same bytes; its type
// depends on the selector and the attribute's name, two of the choices being
// "no such attribute" and "cannot be read".
class FuzzEntry : public QueryEntry {
public:
	bool hasName = true;
	std::string name;
	off_t size = 0;
	off_t lastModified = 0;
	uint8_t selector = 0;
	std::vector<uint8_t> value;

	status_t GetName(char* buffer, size_t bufferSize) override
	{
		FUZZ_CHECK(bufferSize > 0, "GetName with an empty buffer");
		if (!hasName)
			return B_ERROR;
		size_t length = std::min(name.size(), bufferSize - 1);
		memcpy(buffer, name.data(), length);
		buffer[length] = '\0';
		return B_OK;
	}

	off_t Size() override { return size; }
	off_t LastModified() override { return lastModified; }

	status_t ReadAttribute(const char* attribute, uint32_t* type, uint8_t* buffer,
		size_t* length) override
	{
		uint32_t choice = (NameHash(attribute) + selector) % (kTypeCount + 2);
		if (choice == kTypeCount)
			return B_ENTRY_NOT_FOUND;
		if (choice == kTypeCount + 1)
			return B_IO_ERROR;
		size_t bytes = std::min(*length, value.size());
		if (bytes > 0)
			memcpy(buffer, value.data(), bytes);
		*type = kTypes[choice];
		*length = bytes;
		return B_OK;
	}
};

class FuzzIndices : public QueryIndexSource {
public:
	uint8_t selector = 0;

	status_t IndexStreamSize(const char* name, off_t* size) override
	{
		uint32_t hash = NameHash(name) ^ selector;
		if (hash % 3 == 0)
			return B_ENTRY_NOT_FOUND;
		*size = off_t(hash % 100000);
		return B_OK;
	}
};

void CheckMatchResult(status_t result, const char* what)
{
	FUZZ_CHECK(result == NO_MATCH || result == MATCH_OK || result < 0,
		"%s answered %d", what, int(result));
}

void MatchTree(Expression& expression, FuzzEntry& entry, uint8_t control)
{
	Term* root = expression.Root();
	FUZZ_CHECK(root->InitCheck() == B_OK, "a tree was kept that fails its own check");
	FUZZ_CHECK(root->Height() <= kMaxQueryDepth, "tree of height %d", int(root->Height()));

	CheckMatchResult(root->Match(&entry), "Match");

	FuzzIndices indices;
	indices.selector = control;
	root->CalculateScore(indices);
	Stack<Equation*> equations;
	// The fuzzer only drives the code: an error is as good an outcome as success.
	ignore_status(collect_query_equations(root, &equations));

	// A live update of the first equation's attribute, then of the name, with
	// a value of the selected type (or no value at all).
	// Values live in buffers of exactly their size (never null, also when
	// empty), so that a read past them is reported.
	const uint32_t type = kTypes[control % kTypeCount];
	const size_t valueSize = entry.value.size();
	std::unique_ptr<uint8_t[]> value(new uint8_t[valueSize]);
	if (valueSize > 0)
		memcpy(value.get(), entry.value.data(), valueSize);
	const uint8_t* key = (control & 0x10) != 0 ? nullptr : value.get();
	const size_t keySize = key != nullptr ? valueSize : 0;
	Equation* equation;
	int32_t walked = 0;
	while (equations.Pop(&equation)) {
		FUZZ_CHECK(equation->InitCheck() == B_OK, "an equation of the tree fails its check");
		if (walked++ == 0) {
			CheckMatchResult(root->Match(&entry, equation->Attribute(), type, key, keySize),
				"Match with a live update");
		}
		CheckMatchResult(match_and_siblings(equation, &entry), "match_and_siblings");
		if ((control & 0x20) != 0) {
			// Conversions to every type, also one the language refuses,
			// then a comparison with a value of any length.
			// The fuzzer only drives the code: an error is as good an outcome as success.
			ignore_status(equation->ConvertValue(kTypes[(control >> 2) % kTypeCount]));
			equation->CompareTo(value.get(), valueSize);
			// The fuzzer only drives the code: an error is as good an outcome as success.
			ignore_status(equation->MatchEmptyString());
		}
	}
	CheckMatchResult(root->Match(&entry, "name", KEL_STRING_TYPE, key, keySize),
		"Match with a new name");

	root->Complement();
	CheckMatchResult(root->Match(&entry), "Match of the complement");
	root->PrintToStream();
}

// The pattern functions on the raw text.
void ExercisePatterns(const std::string& text, const FuzzEntry& entry, uint8_t control)
{
	const char* pattern = text.c_str();
	int32_t first = getFirstPatternSymbol(pattern);
	FUZZ_CHECK(first >= -1 && first < int32_t(text.size() + 1), "first symbol %d", int(first));
	FUZZ_CHECK(isPattern(pattern) == (first >= 0), "isPattern disagrees");
	// The fuzzer only drives the code: an error is as good an outcome as success.
	ignore_status(isValidPattern(pattern));

	// The name without its terminator, cut at a length from the input: the
	// matcher must not read past it.
	// The buffer has exactly that size, so that a read past it is reported.
	size_t length = std::min(entry.name.size(), size_t(control));
	std::unique_ptr<char[]> name(new char[length]);
	memcpy(name.get(), entry.name.data(), length);
	status_t match = matchString(pattern, name.get(), length);
	FUZZ_CHECK(match == NO_MATCH || match == MATCH_OK || match == MATCH_BAD_PATTERN,
		"matchString answered %d", int(match));

	// UTF-8 decoding bounded by the end of the text.
	const char* position = pattern;
	const char* end = pattern + text.size();
	while (position < end) {
		const char* before = position;
		utf8ToUnicode(&position, end);
		FUZZ_CHECK(position > before && position <= end, "utf8ToUnicode moved %td bytes",
			position - before);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const std::string text = input.Text();

	FuzzEntry entry;
	entry.selector = input.Byte();
	entry.hasName = (entry.selector & 0x80) == 0;
	entry.name = input.Text();
	entry.size = off_t(input.Integer(8));
	entry.lastModified = off_t(input.Integer(8));
	uint8_t control = input.Byte();
	entry.value = input.Rest();

	ExercisePatterns(text, entry, control);

	Expression expression(text.c_str());
	const char* position = expression.Position();
	FUZZ_CHECK(position == nullptr
			|| (position >= text.c_str() && position <= text.c_str() + text.size()),
		"position outside the text");
	FUZZ_CHECK((expression.InitCheck() == B_OK) == (expression.Root() != nullptr),
		"InitCheck disagrees with the tree");
	if (expression.Root() != nullptr)
		MatchTree(expression, entry, control);
	return 0;
}
