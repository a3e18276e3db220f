// Wildcard patterns, the evaluation of equations and operators against one
// node, and the scores that choose the index a query walks.
#include "core/Query.h"

#include "core/Report.h"
#include "core/port.h"

#include <cstring>

// #pragma mark - Patterns

int32_t getFirstPatternSymbol(const char* text)
{
	for (int32_t index = 0; text[index] != '\0'; index++) {
		if (text[index] == '*' || text[index] == '?' || text[index] == '[')
			return index;
	}
	return -1;
}

bool isPattern(const char* text)
{
	return getFirstPatternSymbol(text) >= 0;
}

// Checks the class that starts behind the `[` at `*position` and leaves
// `*position` on its closing `]`.
static status_t check_class(const char** position)
{
	const char* text = *position;
	if (*text == '^' || *text == '!')
		text++;
	if (*text == ']' || *text == '\0')
		return -1;
	while (*text != ']') {
		if (*text == '\0')
			return -1;
		if (*text == '\\') {
			if (text[1] == '\0')
				return -3;
			text++;
		} else if (text[0] == '-' && text[1] == '-')
			return -2;
		text++;
	}
	*position = text;
	return B_OK;
}

status_t isValidPattern(const char* text)
{
	for (; *text != '\0'; text++) {
		if (*text == '\\') {
			if (text[1] == '\0')
				return -3;
			text++;
		} else if (*text == '[') {
			text++;
			status_t status = check_class(&text);
			if (status != B_OK)
				return status;
		}
	}
	return B_OK;
}

static bool at_end(const char* text, const char* end)
{
	return (end != nullptr && text >= end) || *text == '\0';
}

uint32_t utf8ToUnicode(const char** position, const char* end)
{
	const uint8_t* text = reinterpret_cast<const uint8_t*>(*position);
	uint32_t lead = text[0];
	int32_t following;
	uint32_t bits;
	if (lead >= 0xC0 && lead <= 0xDF) {
		following = 1;
		bits = lead & 0x1F;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		following = 2;
		bits = lead & 0x1F;
	} else if (lead >= 0xF0) {
		following = 3;
		bits = lead & 0x0F;
	} else {
		*position += 1;
		return lead;
	}

	const char* limit = end;
	for (int32_t i = 1; i <= following; i++) {
		const char* next = *position + i;
		// A sequence cut short by the end of the text or by a byte that cannot
		// continue it is read as its lead byte alone.
		if ((limit != nullptr && next >= limit) || (text[i] & 0x80) == 0) {
			*position += 1;
			return lead;
		}
		bits = (bits << 6) | (text[i] & 0x3F);
	}
	*position += following + 1;
	return bits;
}

// A private result of the matcher: the text ran out while the pattern still
// wanted some.  Moving an earlier `*` further along the text cannot help then,
// so every enclosing `*` gives up at once; this keeps patterns with many
// stars from taking exponential time.
static constexpr status_t kMatchTextExhausted = 2;

// Matches the class behind the `[` at `*pattern` against the character `c`
// and moves `*pattern` behind the class's `]`.
static status_t match_class(const char** pattern, uint32_t c)
{
	const char* p = *pattern;
	bool invert = *p == '^' || *p == '!';
	if (invert)
		p++;
	if (*p == ']' || *p == '\0')
		return MATCH_BAD_PATTERN;

	bool found = false;
	while (!found && *p != ']') {
		if (*p == '\0')
			return MATCH_BAD_PATTERN;
		if (*p == '\\' && *++p == '\0')
			return MATCH_BAD_PATTERN;
		uint32_t low = utf8ToUnicode(&p);
		if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
			p++;
			if (*p == '\\' && *++p == '\0')
				return MATCH_BAD_PATTERN;
			uint32_t high = utf8ToUnicode(&p);
			found = c >= low && c <= high;
		} else
			found = c == low;
	}
	if (found == invert)
		return NO_MATCH;

	// Skip the members behind the one that matched.
	while (*p != ']') {
		if (*p == '\0')
			return MATCH_BAD_PATTERN;
		if (*p == '\\' && *++p == '\0')
			return MATCH_BAD_PATTERN;
		p++;
	}
	*pattern = p + 1;
	return MATCH_OK;
}

// Matches the rest of the pattern behind a `*` at every text position where
// it can start.
static status_t match_here(const char* pattern, const char* text, const char* end);

static status_t match_star(const char* pattern, const char* text, const char* end)
{
	while (*pattern == '*' || *pattern == '?') {
		if (*pattern == '?') {
			if (at_end(text, end))
				return kMatchTextExhausted;
			text++;
		}
		pattern++;
	}
	if (*pattern == '\0')
		return MATCH_OK;

	for (; !at_end(text, end); text++) {
		if (*text == *pattern || *pattern == '[' || *pattern == '\\') {
			status_t status = match_here(pattern, text, end);
			if (status != NO_MATCH)
				return status;
		}
	}
	return kMatchTextExhausted;
}

static status_t match_here(const char* pattern, const char* text, const char* end)
{
	for (;;) {
		if (*pattern == '\0')
			return at_end(text, end) ? MATCH_OK : NO_MATCH;
		if (at_end(text, end)) {
			while (*pattern == '*')
				pattern++;
			return *pattern == '\0' ? MATCH_OK : kMatchTextExhausted;
		}

		switch (*pattern) {
			case '?':
				pattern++;
				utf8ToUnicode(&text, end);
				break;
			case '*':
				return match_star(pattern + 1, text, end);
			case '[': {
				pattern++;
				uint32_t c = utf8ToUnicode(&text, end);
				status_t status = match_class(&pattern, c);
				if (status != MATCH_OK)
					return status;
				break;
			}
			case '\\':
				pattern++;
				if (*pattern == '\0')
					return MATCH_BAD_PATTERN;
				if (*pattern != *text)
					return NO_MATCH;
				pattern++;
				text++;
				break;
			default:
				if (*pattern != *text)
					return NO_MATCH;
				pattern++;
				text++;
				break;
		}
	}
}

status_t matchString(const char* pattern, const char* text, size_t length)
{
	status_t status = match_here(pattern, text, text + length);
	return status == kMatchTextExhausted ? NO_MATCH : status;
}

// #pragma mark - Comparing values

template<typename T>
static int32_t compare_numbers(const uint8_t* key1, const uint8_t* key2)
{
	T a = kel_load<T>(key1);
	T b = kel_load<T>(key2);
	return a < b ? -1 : a > b ? 1 : 0;
}

template<typename T>
static int32_t compare_reals(const uint8_t* key1, const uint8_t* key2)
{
	T difference = kel_load<T>(key1) - kel_load<T>(key2);
	if (difference == 0)
		return 0;
	return difference < 0 ? -1 : 1;
}

// The order of string keys, read no further than either length: equal bytes
// up to a 0 byte or the shorter length, then the shorter key first unless the
// longer one continues with a 0 byte (a stored terminator).
static int32_t compare_strings(const uint8_t* key1, size_t length1, const uint8_t* key2,
	size_t length2)
{
	size_t common = length1 < length2 ? length1 : length2;
	for (size_t i = 0; i < common; i++) {
		if (key1[i] != key2[i])
			return static_cast<int32_t>(key1[i]) - static_cast<int32_t>(key2[i]);
		if (key1[i] == 0)
			break;
	}
	uint8_t next1 = length1 > common ? key1[common] : 0;
	uint8_t next2 = length2 > common ? key2[common] : 0;
	if (next1 == 0 && next2 == 0)
		return 0;
	return static_cast<int32_t>(length1) - static_cast<int32_t>(length2);
}

// Three-way comparison in the order of the index trees.  False when a numeric
// key is shorter than its type, so that no byte beyond a key is read.
static bool compare_values(uint32_t type, const uint8_t* key1, size_t length1,
	const uint8_t* key2, size_t length2, int32_t* result)
{
	size_t need = 0;
	switch (type) {
		case KEL_STRING_TYPE:
			*result = compare_strings(key1, length1, key2, length2);
			return true;
		case KEL_INT32_TYPE:
		case KEL_UINT32_TYPE:
		case KEL_FLOAT_TYPE:
			need = 4;
			break;
		case KEL_INT64_TYPE:
		case KEL_UINT64_TYPE:
		case KEL_DOUBLE_TYPE:
			need = 8;
			break;
		default:
			*result = -1;
			return true;
	}
	if (length1 < need || length2 < need)
		return false;

	switch (type) {
		case KEL_INT32_TYPE:
			*result = compare_numbers<int32_t>(key1, key2);
			break;
		case KEL_UINT32_TYPE:
			*result = compare_numbers<uint32_t>(key1, key2);
			break;
		case KEL_INT64_TYPE:
			*result = compare_numbers<int64_t>(key1, key2);
			break;
		case KEL_UINT64_TYPE:
			*result = compare_numbers<uint64_t>(key1, key2);
			break;
		case KEL_FLOAT_TYPE:
			*result = compare_reals<float>(key1, key2);
			break;
		default:
			*result = compare_reals<double>(key1, key2);
			break;
	}
	return true;
}

// #pragma mark - Equation

bool Equation::CompareTo(const uint8_t* value, size_t size)
{
	const uint8_t* own = reinterpret_cast<const uint8_t*>(&fValue);
	int32_t compare;
	if (fIsPattern) {
		compare = matchString(fValue.String, reinterpret_cast<const char*>(value), size)
				== MATCH_OK
			? 0
			: 1;
	} else if (fIsSpecialTime && fType == KEL_INT64_TYPE && size >= sizeof(int64_t)) {
		// Stored times carry a counter in their low bits; queries are in seconds.
		int64_t seconds = kel_time_seconds(kel_load<int64_t>(value));
		compare_values(fType, reinterpret_cast<const uint8_t*>(&seconds), sizeof(seconds), own,
			sizeof(int64_t), &compare);
	} else if (!compare_values(fType, value, size, own, fSize, &compare))
		return false;

	switch (fOp) {
		case OP_EQUAL:
			return compare == 0;
		case OP_UNEQUAL:
			return compare != 0;
		case OP_LESS_THAN:
			return compare < 0;
		case OP_LESS_THAN_OR_EQUAL:
			return compare <= 0;
		case OP_GREATER_THAN:
			return compare > 0;
		case OP_GREATER_THAN_OR_EQUAL:
			return compare >= 0;
		default:
			kel_print("kel: Unknown/Unsupported operation: %d\n", fOp);
			return false;
	}
}

status_t Equation::MatchEmptyString()
{
	if (fType != 0 && fType != KEL_STRING_TYPE)
		return NO_MATCH;
	status_t status = ConvertValue(KEL_STRING_TYPE);
	if (status != B_OK)
		return status;
	return CompareTo(reinterpret_cast<const uint8_t*>(""), 0) ? MATCH_OK : NO_MATCH;
}

// Fetches the node's own value of the attribute into `buffer`, which has
// room for kMaxQueryValue bytes and a 0 byte behind them.
status_t Equation::StoredValue(QueryEntry* entry, uint8_t* buffer, uint32_t* type, size_t* size)
{
	if (entry == nullptr)
		return B_BAD_VALUE;

	if (strcmp(fAttribute, "name") == 0) {
		char* name = reinterpret_cast<char*>(buffer);
		if (entry->GetName(name, kMaxQueryValue + 1) != B_OK)
			return B_ERROR;
		name[kMaxQueryValue] = '\0';
		*type = KEL_STRING_TYPE;
		*size = strlen(name);
		return B_OK;
	}
	if (strcmp(fAttribute, "size") == 0 || fIsSpecialTime) {
		int64_t value = fIsSpecialTime ? entry->LastModified() : entry->Size();
		kel_store<int64_t>(buffer, value);
		*type = KEL_INT64_TYPE;
		*size = sizeof(int64_t);
		return B_OK;
	}

	size_t length = kMaxQueryValue;
	status_t status = entry->ReadAttribute(fAttribute, type, buffer, &length);
	if (status != B_OK)
		return status;
	if (length > kMaxQueryValue)
		length = kMaxQueryValue;
	buffer[length] = 0;
	*size = length;
	return B_OK;
}

status_t Equation::Match(QueryEntry* entry, const char* attribute, uint32_t type,
	const uint8_t* key, size_t size)
{
	uint8_t buffer[kMaxQueryValue + 1];
	const uint8_t* value = buffer;
	uint32_t valueType = 0;
	size_t valueSize = 0;

	if (attribute != nullptr && strcmp(attribute, fAttribute) == 0) {
		if (key == nullptr) {
			if (type == KEL_STRING_TYPE || type == KEL_MIME_STRING_TYPE)
				return MatchEmptyString();
			return NO_MATCH;
		}
		value = key;
		valueType = type;
		// A stored value is compared by its first kMaxQueryValue bytes only; a
		// new value must be seen the same way.
		valueSize = size < kMaxQueryValue ? size : kMaxQueryValue;
	} else {
		status_t status = StoredValue(entry, buffer, &valueType, &valueSize);
		if (status == B_ENTRY_NOT_FOUND)
			return MatchEmptyString();
		if (status != B_OK)
			return report_error("Match", 1, status);
	}

	status_t status = ConvertValue(valueType);
	if (status != B_OK)
		return report_error("Match", 2, status);
	return CompareTo(value, valueSize) ? MATCH_OK : NO_MATCH;
}

void Equation::CalculateScore(QueryIndexSource& index)
{
	fScore = 0;
	if (fOp == OP_UNEQUAL)
		return;

	off_t streamSize;
	if (index.IndexStreamSize(fAttribute, &streamSize) != B_OK)
		return;
	// An index with an empty (or damaged) stream tells nothing about its
	// selectivity; it gets no preference, and no division by zero.
	if (streamSize <= 0)
		return;

	int64_t base;
	if (fIsPattern)
		base = 8 * static_cast<int64_t>(getFirstPatternSymbol(fString));
	else if (fOp == OP_EQUAL)
		base = 2048;
	else
		base = 5;
	int64_t score = base * (2097152 / streamSize);
	fScore = score > INT32_MAX ? INT32_MAX : static_cast<int32_t>(score);
}

// #pragma mark - Operator

status_t Operator::Match(QueryEntry* entry, const char* attribute, uint32_t type,
	const uint8_t* key, size_t size)
{
	if (fOp == OP_AND) {
		status_t status = fLeft->Match(entry, attribute, type, key, size);
		if (status != MATCH_OK)
			return status;
		return fRight->Match(entry, attribute, type, key, size);
	}
	if (fOp == OP_OR) {
		Term* first = fLeft;
		Term* second = fRight;
		if (fRight->Score() > fLeft->Score()) {
			first = fRight;
			second = fLeft;
		}
		status_t status = first->Match(entry, attribute, type, key, size);
		if (status != NO_MATCH)
			return status;
		return second->Match(entry, attribute, type, key, size);
	}
	return B_ERROR;
}

void Operator::CalculateScore(QueryIndexSource& index)
{
	fLeft->CalculateScore(index);
	fRight->CalculateScore(index);
}

int32_t Operator::Score() const
{
	int32_t left = fLeft->Score();
	int32_t right = fRight->Score();
	if (fOp == OP_AND)
		return left > right ? left : right;
	return left < right ? left : right;
}

// #pragma mark - Index choice and and-siblings

static status_t push_term(Stack<Term*>& stack, Term* term)
{
	if (stack.Push(term) != B_OK) {
		kel_print("kel: Unknown term on stack or stack error");
		return B_NO_MEMORY;
	}
	return B_OK;
}

status_t collect_query_equations(Term* root, Stack<Equation*>* equations)
{
	if (root == nullptr)
		return B_OK;

	Stack<Term*> stack;
	status_t result = push_term(stack, root);
	Term* term;
	while (stack.Pop(&term)) {
		status_t status = B_OK;
		switch (term->Op()) {
			case OP_OR: {
				Operator* op = static_cast<Operator*>(term);
				status = push_term(stack, op->Left());
				if (status == B_OK)
					status = push_term(stack, op->Right());
				break;
			}
			case OP_AND: {
				// Every candidate is tested against the whole tree, so one
				// side of an and is enough: the one with the better index.
				Operator* op = static_cast<Operator*>(term);
				Term* better = op->Right()->Score() > op->Left()->Score() ? op->Right()
					: op->Left();
				status = push_term(stack, better);
				break;
			}
			case OP_EQUAL:
			case OP_UNEQUAL:
			case OP_GREATER_THAN:
			case OP_LESS_THAN:
			case OP_GREATER_THAN_OR_EQUAL:
			case OP_LESS_THAN_OR_EQUAL:
				if (equations->Push(static_cast<Equation*>(term)) != B_OK) {
					kel_print("kel: Unknown term on stack or stack error");
					status = B_NO_MEMORY;
				}
				break;
			default:
				kel_print("kel: Unknown term on stack or stack error");
				status = B_ERROR;
				break;
		}
		if (status != B_OK)
			result = status;
	}
	return result;
}

status_t match_and_siblings(Term* term, QueryEntry* entry)
{
	Term* child = term;
	for (Term* parent = term->Parent(); parent != nullptr;
			child = parent, parent = parent->Parent()) {
		if (parent->Op() != OP_AND)
			continue;
		Operator* op = static_cast<Operator*>(parent);
		Term* other = op->Left() == child ? op->Right() : op->Left();
		status_t status = other->Match(entry);
		if (status < B_OK) {
			report_error("GetNextMatching", 1, status);
			status = NO_MATCH;
		}
		if (status != MATCH_OK)
			return status;
	}
	return MATCH_OK;
}
