// Parsing of query texts into Expression trees, negation, value conversion
// and the printed form of a tree.
#include "core/Query.h"

#include "core/port.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static bool is_comparison_start(char c)
{
	return c == '=' || c == '<' || c == '>' || c == '!';
}

// Moves the position over `skip` characters without looking at them, then over blanks. The caller
// must already know that those characters are there, as ParseEquation does once it has seen a '!'
// or a parenthesis; otherwise the position could pass the terminator.
void skipWhitespace(const char** position, int32_t skip)
{
	const char* text = *position + skip;
	while (is_blank(*text))
		text++;
	*position = text;
}

// Treats the position as an exclusive end and pulls it back over trailing blanks, never below
// `start`. A text of blanks alone ends with the position equal to `start`, which the parsers take
// as empty.
void skipWhitespaceReverse(const char** position, const char* start)
{
	const char* text = *position;
	while (text > start && is_blank(text[-1]))
		text--;
	*position = text;
}

// #pragma mark - Term

Term::Term(int8_t op)
	:
	fOp(op),
	fParent(nullptr),
	fHeight(0)
{
}

Term::~Term()
{
}

// #pragma mark - Equation parsing

Equation::Equation(const char** position)
	:
	Term(OP_EQUATION),
	fAttribute(nullptr),
	fString(nullptr),
	fType(0),
	fSize(0),
	fIsPattern(false),
	fIsSpecialTime(false),
	fScore(0),
	fHasIndex(false)
{
	memset(&fValue, 0, sizeof(fValue));

	const char* attributeStart;
	const char* attributeEnd;
	// A constructor cannot return an error, so a failed step leaves fAttribute or fString null,
	// and InitCheck reports that. The order is fixed: each step starts where the one before left
	// the position, and ParseValue needs the fOp that ParseComparison sets.
	if (ParseAttribute(position, &attributeStart, &attributeEnd) != B_OK
		|| ParseComparison(position) != B_OK)
		return;

	fAttribute = CopyString(attributeStart, attributeEnd);
	if (fAttribute == nullptr) {
		*position = attributeStart;
		return;
	}
	if (ParseValue(position) != B_OK)
		return;

	fIsSpecialTime = strcmp(fAttribute, "last_modified") == 0;
}

Equation::~Equation()
{
	free(fAttribute);
	free(fString);
}

// Expects `start` on the opening quote and narrows the pair to the text between the quotes, so
// `end` points at the closing quote and callers go on at end + 1. Backslashes stay in the text. On
// failure neither pointer is changed.
status_t Equation::ParseQuotedString(const char** start, const char** end)
{
	const char* text = *start;
	char quote = *text++;
	const char* first = text;
	while (*text != quote) {
		if (*text == '\0')
			return B_BAD_VALUE;
		if (*text == '\\') {
			// The escaped character belongs to the string; a lone backslash
			// at the end leaves the string open.
			text++;
			if (*text == '\0')
				return B_BAD_VALUE;
		}
		text++;
	}
	*start = first;
	*end = text;
	return B_OK;
}

char* Equation::CopyString(const char* start, const char* end)
{
	size_t length = static_cast<size_t>(end - start);
	// The limit excludes the terminator: a text of exactly kMaxQueryString characters is still
	// accepted. The caller owns the copy and releases it with free.
	if (length > kMaxQueryString)
		return nullptr;
	char* copy = static_cast<char*>(malloc(length + 1));
	if (copy == nullptr)
		return nullptr;
	memcpy(copy, start, length);
	copy[length] = '\0';
	return copy;
}

status_t Equation::ParseAttribute(const char** position, const char** start, const char** end)
{
	const char* text = *position;
	if (*text == '"' || *text == '\'') {
		const char* first = text;
		if (ParseQuotedString(&first, end) != B_OK)
			return B_BAD_VALUE;
		*start = first;
		text = *end + 1;
		skipWhitespace(&text);
		*position = text;
		return is_comparison_start(*text) ? B_OK : B_BAD_VALUE;
	}

	const char* first = text;
	// Blanks do not end an unquoted name, so inner ones are kept and only those before the
	// operator are trimmed. Stopping at '&' and '|' keeps a term without a comparison from
	// swallowing the next one; ParseComparison then refuses it.
	while (*text != '\0' && !is_comparison_start(*text) && *text != '&' && *text != '|')
		text++;
	const char* last = text;
	skipWhitespaceReverse(&last, first);
	if (last == first)
		return B_BAD_VALUE;

	*start = first;
	*end = last;
	*position = text;
	return B_OK;
}

status_t Equation::ParseComparison(const char** position)
{
	const char* text = *position;
	switch (*text) {
		case '!':
			// A '!' counts here only as part of "!="; negating a group is handled in
			// ParseEquation.
			if (text[1] != '=')
				return B_BAD_VALUE;
			fOp = OP_UNEQUAL;
			text += 2;
			break;
		case '<':
			fOp = text[1] == '=' ? OP_LESS_THAN_OR_EQUAL : OP_LESS_THAN;
			text += text[1] == '=' ? 2 : 1;
			break;
		case '>':
			fOp = text[1] == '=' ? OP_GREATER_THAN_OR_EQUAL : OP_GREATER_THAN;
			text += text[1] == '=' ? 2 : 1;
			break;
		case '=':
			fOp = OP_EQUAL;
			// "=" and "==" mean the same, so one or two characters are consumed.
			text += text[1] == '=' ? 2 : 1;
			break;
		default:
			return B_BAD_VALUE;
	}
	skipWhitespace(&text);
	*position = text;
	return B_OK;
}

status_t Equation::ParseValue(const char** position)
{
	const char* text = *position;
	const char* start = text;
	const char* end;
	const char* behind;
	if (*text == '"' || *text == '\'') {
		if (ParseQuotedString(&start, &end) != B_OK)
			return B_BAD_VALUE;
		behind = end + 1;
		skipWhitespace(&behind);
	} else {
		// Stopping at ')' lets a surrounding group close. Blanks inside the value survive: in
		// "name == foo bar && size > 3" the value is "foo bar". A value that contains '&', '|' or
		// ')' has to be quoted.
		while (*text != '\0' && *text != '&' && *text != '|' && *text != ')')
			text++;
		behind = text;
		end = text;
		skipWhitespaceReverse(&end, start);
		// An unquoted value must say something: "name ==" is no query.  The
		// empty string is written as "" (or '').
		if (end == start)
			return B_BAD_VALUE;
	}

	fString = CopyString(start, end);
	if (fString == nullptr)
		return B_BAD_VALUE;

	// Only equality and inequality can match a pattern; for the ordering operators wildcard
	// characters stay plain text. An invalid pattern drops fString, so that InitCheck fails.
	if (fOp == OP_EQUAL || fOp == OP_UNEQUAL) {
		fIsPattern = isPattern(fString);
		if (fIsPattern && isValidPattern(fString) != B_OK) {
			free(fString);
			fString = nullptr;
			return B_BAD_VALUE;
		}
	}
	*position = behind;
	return B_OK;
}

status_t Equation::InitCheck()
{
	// The range test relies on the comparison operators having consecutive values from OP_EQUAL to
	// OP_LESS_THAN_OR_EQUAL. It also catches an equation whose fOp is still OP_EQUATION because no
	// comparison was parsed.
	if (fAttribute == nullptr || fString == nullptr || fOp < OP_EQUAL
		|| fOp > OP_LESS_THAN_OR_EQUAL)
		return B_BAD_VALUE;
	return B_OK;
}

// Swaps the operator for its logical opposite, so "size > 3" becomes "size <= 3". Equality only
// turns into inequality and back, so the fIsPattern chosen while parsing stays right.
void Equation::Complement()
{
	switch (fOp) {
		case OP_EQUAL:
			fOp = OP_UNEQUAL;
			break;
		case OP_UNEQUAL:
			fOp = OP_EQUAL;
			break;
		case OP_GREATER_THAN:
			fOp = OP_LESS_THAN_OR_EQUAL;
			break;
		case OP_LESS_THAN_OR_EQUAL:
			fOp = OP_GREATER_THAN;
			break;
		case OP_LESS_THAN:
			fOp = OP_GREATER_THAN_OR_EQUAL;
			break;
		case OP_GREATER_THAN_OR_EQUAL:
			fOp = OP_LESS_THAN;
			break;
		default:
			kel_print("kel: op out of range!");
			break;
	}
}

static const char* comparison_text(int8_t op)
{
	switch (op) {
		case OP_EQUAL:
			return "==";
		case OP_UNEQUAL:
			return "!=";
		case OP_GREATER_THAN:
			return ">";
		case OP_GREATER_THAN_OR_EQUAL:
			return ">=";
		case OP_LESS_THAN:
			return "<";
		case OP_LESS_THAN_OR_EQUAL:
			return "<=";
		default:
			return "???";
	}
}

void Equation::PrintToStream()
{
	kel_print("[\"%s\" %s \"%s\"]", fAttribute != nullptr ? fAttribute : "",
		comparison_text(fOp), fString != nullptr ? fString : "");
}

// #pragma mark - Value conversion

// strtol and strtoul of a 32-bit long: a value out of range saturates, as the
// C library does for its own long, instead of being cut to 32 bits.
static int32_t convert_int32(const char* text)
{
	// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. "5000000000" fits a
	// long long and is then clamped to 2147483647.
	long long value = strtoll(text, nullptr, 0);
	if (value > INT32_MAX)
		return INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(value);
}

static uint32_t convert_uint32(const char* text)
{
	// strtoull sets errno on overflow but does not clear it on success. The return value alone
	// cannot tell, since "-1" legitimately yields the largest 64-bit number.
	errno = 0;
	unsigned long long value = strtoull(text, nullptr, 0);
	if (errno == ERANGE)
		return UINT32_MAX;

	const char* sign = text;
	while (isspace(static_cast<unsigned char>(*sign)))
		sign++;
	// A minus sign negates the magnitude in the result's own width.
	bool negative = *sign == '-';
	// For "-1" the 64-bit value is negated back to the magnitude 1, which fits, and the result is
	// 0 - 1 in 32 bits, 4294967295. Testing the wrapped value itself against UINT32_MAX would
	// treat small negative numbers as overflow.
	unsigned long long magnitude = negative ? 0 - value : value;
	if (magnitude > UINT32_MAX)
		return UINT32_MAX;
	uint32_t result = static_cast<uint32_t>(magnitude);
	return negative ? 0 - result : result;
}

// A double beyond the range of float becomes an infinity of its sign (what
// strtof answers), never an undefined conversion.
static float convert_float(const char* text)
{
	double value = strtod(text, nullptr);
	if (value > FLT_MAX)
		return HUGE_VALF;
	if (value < -FLT_MAX)
		return -HUGE_VALF;
	return static_cast<float>(value);
}

// Converts fString into fValue and remembers the type, so that repeated comparisons with the same
// type convert only once. fValue holds one type at a time; asking for another overwrites it,
// always starting from the text. An unsupported type leaves the earlier value and fType in place.
status_t Equation::ConvertValue(uint32_t type)
{
	// Both string types share one cached form, so switching between them causes no new conversion.
	if (type == KEL_MIME_STRING_TYPE)
		type = KEL_STRING_TYPE;
	if (type == fType)
		return B_OK;

	const char* text = fString != nullptr ? fString : "";
	switch (type) {
		case KEL_STRING_TYPE:
			// strncpy writes no terminator when the text fills the space, hence the explicit one.
			// Longer values are cut, and fSize counts the characters kept, without the terminator.
			strncpy(fValue.String, text, sizeof(fValue.String) - 1);
			fValue.String[sizeof(fValue.String) - 1] = '\0';
			fSize = strlen(fValue.String);
			// A value that was compared as a number before is a pattern again
			// when it is compared with a string.
			fIsPattern = (fOp == OP_EQUAL || fOp == OP_UNEQUAL) && isPattern(text);
			break;
		case KEL_INT32_TYPE:
			fValue.Int32 = convert_int32(text);
			fSize = sizeof(int32_t);
			break;
		case KEL_UINT32_TYPE:
			fValue.Uint32 = convert_uint32(text);
			fSize = sizeof(uint32_t);
			break;
		case KEL_INT64_TYPE:
			fValue.Int64 = strtoll(text, nullptr, 0);
			fSize = sizeof(int64_t);
			break;
		case KEL_UINT64_TYPE:
			fValue.Uint64 = strtoull(text, nullptr, 0);
			fSize = sizeof(uint64_t);
			break;
		case KEL_FLOAT_TYPE:
			fValue.Float = convert_float(text);
			fSize = sizeof(float);
			break;
		case KEL_DOUBLE_TYPE:
			fValue.Double = strtod(text, nullptr);
			fSize = sizeof(double);
			break;
		default:
			kel_print("kel: query value conversion to 0x%lx requested!\n",
				static_cast<unsigned long>(type));
			return B_ERROR;
	}

	fType = type;
	// As a number, "12*" is simply 12, so it must no longer be treated as a pattern.
	if (type != KEL_STRING_TYPE)
		fIsPattern = false;
	return B_OK;
}

// #pragma mark - Operator

Operator::Operator(Term* left, int8_t op, Term* right)
	:
	Term(op),
	fLeft(left),
	fRight(right)
{
	// A lone equation has height 0, "a==1 && b==2" has 1, and each further level adds one. Join
	// reads these heights to bound the tree.
	int32_t height = 0;
	if (left != nullptr) {
		left->SetParent(this);
		height = left->Height();
	}
	if (right != nullptr) {
		right->SetParent(this);
		if (right->Height() > height)
			height = right->Height();
	}
	fHeight = height + 1;
}

Operator::~Operator()
{
	// The operator owns both subtrees. The deletion recurses, as do Complement, InitCheck and
	// PrintToStream, so the height limit in Join also bounds their stack use.
	delete fLeft;
	delete fRight;
}

void Operator::Complement()
{
	// De Morgan: the operator flips and both sides are negated, so !(a==1 && b<2) becomes a!=1 ||
	// b>=2. Flipping without negating the children would change the meaning.
	if (fOp == OP_AND)
		fOp = OP_OR;
	else if (fOp == OP_OR)
		fOp = OP_AND;
	if (fLeft != nullptr)
		fLeft->Complement();
	if (fRight != nullptr)
		fRight->Complement();
}

status_t Operator::InitCheck()
{
	if ((fOp != OP_AND && fOp != OP_OR) || fLeft == nullptr || fRight == nullptr
		|| fLeft->InitCheck() != B_OK || fRight->InitCheck() != B_OK)
		return B_ERROR;
	return B_OK;
}

void Operator::PrintToStream()
{
	kel_print("( ");
	if (fLeft != nullptr)
		fLeft->PrintToStream();
	kel_print(" %s ", fOp == OP_AND ? "AND" : fOp == OP_OR ? "OR" : "?");
	if (fRight != nullptr)
		fRight->PrintToStream();
	kel_print(" )");
}

// #pragma mark - Expression

Expression::Expression(const char* text)
	:
	fPosition(text),
	fTerm(nullptr),
	fDepth(0)
{
	if (text == nullptr)
		return;

	const char* position = text;
	fTerm = ParseOr(&position);
	fPosition = position;
	if (fTerm == nullptr)
		return;

	if (fTerm->InitCheck() != B_OK) {
		kel_print("kel: Corrupt tree in expression!\n");
		delete fTerm;
		fTerm = nullptr;
		return;
	}

	fTerm->PrintToStream();
	kel_print("\n");
	// Text left over after a complete term is only logged; the term parsed so far is kept and
	// InitCheck still succeeds.
	if (*position != '\0')
		kel_print("kel: Unexpected end of string: \"%s\"!\n", position);
}

Expression::~Expression()
{
	delete fTerm;
}

status_t Expression::InitCheck() const
{
	return fTerm != nullptr ? B_OK : B_BAD_VALUE;
}

bool Expression::IsOperator(const char** position, char character)
{
	const char* text = *position;
	// Blanks are not skipped here, so whatever parsed the left side must have consumed those
	// behind it. A single '&' or '|' is no operator and leaves the position alone.
	if (text[0] == character && text[1] == character) {
		*position = text + 2;
		return true;
	}
	return false;
}

// Takes ownership of both terms, which must not be null, and deletes them on failure, so callers
// must not touch them afterwards. Refusing children at the limit keeps the new tree's height at
// kMaxQueryDepth or less.
Term* Expression::Join(Term* left, int8_t op, Term* right)
{
	if (left->Height() >= kMaxQueryDepth || right->Height() >= kMaxQueryDepth) {
		delete left;
		delete right;
		return nullptr;
	}
	Term* term = new(std::nothrow) Operator(left, op, right);
	if (term == nullptr) {
		delete left;
		delete right;
	}
	return term;
}

// Counts the nesting of the parser's recursion for the duration of one call.
class NestingGuard {
public:
	explicit NestingGuard(int32_t& depth) : fDepth(depth) { fDepth++; }
	// Runs on every return path, so and-terms parsed one after another by ParseOr do not add up;
	// only calls still open count.
	~NestingGuard() { fDepth--; }
	bool TooDeep() const { return fDepth > kMaxQueryDepth; }

	NestingGuard(const NestingGuard&) = delete;
	NestingGuard& operator=(const NestingGuard&) = delete;

private:
	int32_t& fDepth;
};

Term* Expression::ParseOr(const char** position)
{
	Term* left = ParseAnd(position);
	if (left == nullptr)
		return nullptr;

	// "||" binds weaker than "&&" because its operands are whole and-terms. The loop groups to the
	// left, "a || b || c" as (a || b) || c, and grows the height by at least one per "||", so Join
	// ends overlong chains.
	while (IsOperator(position, '|')) {
		Term* right = ParseAnd(position);
		if (right == nullptr) {
			delete left;
			return nullptr;
		}
		left = Join(left, OP_OR, right);
		if (left == nullptr)
			return nullptr;
	}
	return left;
}

Term* Expression::ParseAnd(const char** position)
{
	// Every parenthesis and every "&&" nests one and-term deeper.
	NestingGuard nesting(fDepth);
	if (nesting.TooDeep())
		return nullptr;

	Term* left = ParseEquation(position);
	if (left == nullptr)
		return nullptr;

	if (IsOperator(position, '&')) {
		// The recursion groups to the right: "a && b && c" becomes a && (b && c).
		Term* right = ParseAnd(position);
		if (right == nullptr) {
			delete left;
			return nullptr;
		}
		return Join(left, OP_AND, right);
	}
	return left;
}

Term* Expression::ParseEquation(const char** position)
{
	skipWhitespace(position);

	bool negate = false;
	if (**position == '!') {
		skipWhitespace(position, 1);
		// Only a group can be negated: "!(name==x)" parses, "!name==x" does not.
		if (**position != '(')
			return nullptr;
		negate = true;
	}

	if (**position == ')')
		return nullptr;

	if (**position == '(') {
		skipWhitespace(position, 1);
		// A group restarts at the lowest precedence, so it may hold any expression. The recursion
		// passes through ParseAnd, which counts the depth.
		Term* term = ParseOr(position);
		if (term == nullptr)
			return nullptr;
		skipWhitespace(position);
		if (**position != ')') {
			delete term;
			return nullptr;
		}
		// "not" never reaches the tree: the group is negated in place.
		if (negate)
			term->Complement();
		// Consumes the ')' and the blanks behind it, so that IsOperator finds a following "&&" or
		// "||" directly.
		skipWhitespace(position, 1);
		return term;
	}

	Equation* equation = new(std::nothrow) Equation(position);
	if (equation == nullptr || equation->InitCheck() != B_OK) {
		delete equation;
		return nullptr;
	}
	return equation;
}
