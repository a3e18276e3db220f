// The query language: parsing a query text into an expression tree, the
// wildcard patterns, and the evaluation of a tree against one node.
//
// A query such as  name == "*.txt" && size > 1000  becomes an Expression
// whose leaves are Equations (attribute, comparison, value) and whose inner
// nodes are Operators (and, or).  `!` in front of a parenthesised group is
// resolved while parsing by complementing the group, so the tree has no
// "not" node.
//
// Node access: an Equation never reads an inode itself.  It asks a QueryEntry
// for the node's name, size, modification time and attribute values; the
// volume's Inode answers for real nodes, tests answer from memory.  Index
// scoring asks a QueryIndexSource for the size of an attribute's index.
//
// Ownership: an Expression owns its tree, an Operator its two subtrees, an
// Equation its attribute and value strings.  Deleting the root deletes the
// whole tree.  Nothing here has a lock: the tree is built once; afterwards
// only the converted values and the scores change, and the query that runs
// the tree serialises its users.
//
// Limits: attribute names and values are at most kMaxQueryString bytes; a
// tree nests at most kMaxQueryDepth operators or parentheses deep, so that
// neither parsing nor evaluation can exhaust a (kernel) stack.  A text beyond
// either limit does not parse: the expression has no tree and InitCheck
// answers B_BAD_VALUE.
#pragma once

#include "core/Stack.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// Term codes.
enum ops {
	OP_NONE = 0,
	OP_AND = 1,
	OP_OR = 2,
	OP_EQUATION = 3,
	OP_EQUAL = 4,
	OP_UNEQUAL = 5,
	OP_GREATER_THAN = 6,
	OP_LESS_THAN = 7,
	OP_GREATER_THAN_OR_EQUAL = 8,
	OP_LESS_THAN_OR_EQUAL = 9,
};

// Results of pattern matching and of Term::Match (which also answers errors).
enum match {
	NO_MATCH = 0,
	MATCH_OK = 1,
	MATCH_BAD_PATTERN = -2,
	MATCH_INVALID_CHARACTER = -1,
};

// Longest attribute name or value an equation takes, in bytes.
constexpr size_t kMaxQueryString = 255;
// Most bytes of a node's value an equation compares (an attribute's key).
constexpr size_t kMaxQueryValue = 256;
// Deepest nesting of operators and parentheses a query may have.
constexpr int32_t kMaxQueryDepth = 128;

// The node an equation is evaluated on.  Each call copies what it answers, so
// no lock of the node is held between calls; an implementation takes the
// node's own locks (the small-data lock) inside the call.
class QueryEntry {
public:
	virtual ~QueryEntry() {}

	// Copies the node's name, terminated, into `buffer` (`bufferSize` > 0;
	// a longer name is cut).  B_ERROR when the node has no name.
	KEL_MUST_CHECK virtual status_t GetName(char* buffer, size_t bufferSize) = 0;
	// The size of the node's data stream.
	virtual off_t Size() = 0;
	// The modification time as stored: seconds since 1970 shifted left by
	// KEL_TIME_SHIFT, a counter in the low bits.
	virtual off_t LastModified() = 0;
	// Reads at most `*length` bytes of the value of attribute `name` from its
	// start into `buffer` and sets `*type` to its type code and `*length` to
	// the bytes read.  B_ENTRY_NOT_FOUND when the node has no such attribute;
	// another error (B_IO_ERROR) when it exists but cannot be read.
	KEL_MUST_CHECK virtual status_t ReadAttribute(const char* name, uint32_t* type, uint8_t* buffer,
		size_t* length) = 0;
};

// What scoring needs to know of the volume's indices.
class QueryIndexSource {
public:
	virtual ~QueryIndexSource() {}

	// B_OK with the size in bytes of the data stream that holds the index
	// tree of attribute `name`; an error when there is no such index.
	KEL_MUST_CHECK virtual status_t IndexStreamSize(const char* name, off_t* size) = 0;
};

// #pragma mark - Patterns

// Advances `*position` by `skip` characters, then past blanks (spaces, tabs).
void skipWhitespace(const char** position, int32_t skip = 0);
// Moves `*position` back over blanks, never before `start`.
void skipWhitespaceReverse(const char** position, const char* start);
// Reads one UTF-8 character at `*position` and moves past it.  `end` bounds
// the text (null: the text is 0-terminated); a sequence cut by the end or by
// a byte without the top bit gives its lead byte alone.
uint32_t utf8ToUnicode(const char** position, const char* end = nullptr);
// Index of the first `*`, `?` or `[` in `text`, or -1.
int32_t getFirstPatternSymbol(const char* text);
bool isPattern(const char* text);
// 0 for a valid pattern; -1 for an empty or unterminated class, -2 for "--"
// inside a class, -3 for a backslash at the end.
KEL_MUST_CHECK status_t isValidPattern(const char* text);
// Matches the 0-terminated `pattern` against the `length` bytes at `text`
// (which end earlier at a 0 byte).  Never reads beyond `text` + `length`, so
// a writer's unterminated buffer may be passed.  Answers a `match` value.
KEL_MUST_CHECK status_t matchString(const char* pattern, const char* text, size_t length);

// #pragma mark - Terms

class Term {
public:
	explicit Term(int8_t op);
	virtual ~Term();

	Term(const Term&) = delete;
	Term& operator=(const Term&) = delete;

	int8_t Op() const { return fOp; }
	Term* Parent() const { return fParent; }
	void SetParent(Term* parent) { fParent = parent; }
	// Operators between this term and its deepest equation (0 for one).
	int32_t Height() const { return fHeight; }

	// MATCH_OK, NO_MATCH or an error.  `attribute`, `type`, `key` and `size`
	// describe a value that replaces the node's stored value of `attribute`
	// (a live update; no key means the attribute has no value).  Without
	// `attribute` the entry's stored values are used.  `key` need not be
	// terminated; at most `size` bytes of it are read.
	KEL_MUST_CHECK virtual status_t Match(QueryEntry* entry, const char* attribute = nullptr,
		uint32_t type = 0, const uint8_t* key = nullptr, size_t size = 0) = 0;
	// Negates the term in place (and <-> or, each comparison to its opposite).
	virtual void Complement() = 0;
	// Computes the scores of the term's equations once for the whole tree.
	virtual void CalculateScore(QueryIndexSource& index) = 0;
	virtual int32_t Score() const = 0;
	KEL_MUST_CHECK virtual status_t InitCheck() = 0;
	virtual void PrintToStream() = 0;

protected:
	int8_t fOp;
	Term* fParent;
	int32_t fHeight;
};

// attribute comparison value.  Parsing leaves `fString` as written (with
// its backslashes); ConvertValue makes `fValue` from it for the type of the
// value it is compared with, again whenever that type changes.
class Equation : public Term {
public:
	// Parses one equation at `*position` and moves it behind the value; on
	// failure `*position` is where the failure was found and InitCheck fails.
	explicit Equation(const char** position);
	~Equation() override;

	KEL_MUST_CHECK status_t Match(QueryEntry* entry, const char* attribute = nullptr, uint32_t type = 0,
		const uint8_t* key = nullptr, size_t size = 0) override;
	void Complement() override;
	void CalculateScore(QueryIndexSource& index) override;
	int32_t Score() const override { return fScore; }
	// B_OK when attribute, value and comparison are set, else B_BAD_VALUE.
	KEL_MUST_CHECK status_t InitCheck() override;
	void PrintToStream() override;

	// Makes `fValue` the value as `type` ('MIMS' counts as 'CSTR').  B_ERROR
	// for a type the language does not compare.
	KEL_MUST_CHECK status_t ConvertValue(uint32_t type);
	// Whether a node's value (`size` bytes at `value`, any alignment, not
	// necessarily terminated) satisfies the equation; the value has the type
	// of the last ConvertValue.  A numeric value shorter than its type never
	// satisfies it.
	bool CompareTo(const uint8_t* value, size_t size);
	// Whether a node without the attribute satisfies the equation.
	KEL_MUST_CHECK status_t MatchEmptyString();

	const char* Attribute() const { return fAttribute; }
	const char* String() const { return fString; }
	const void* Value() const { return &fValue; }
	uint32_t Type() const { return fType; }
	size_t Size() const { return fSize; }
	bool IsPattern() const { return fIsPattern; }
	bool IsSpecialTime() const { return fIsSpecialTime; }
	bool HasIndex() const { return fHasIndex; }

	// A quoted string at `*start` (which is on the opening quote): on B_OK
	// `*start` is its first character and `*end` its closing quote.
	// B_BAD_VALUE when the closing quote is missing.
	KEL_MUST_CHECK static status_t ParseQuotedString(const char** start, const char** end);
	// A heap copy of [start, end) with a 0 byte behind it; null when longer
	// than kMaxQueryString bytes or out of memory.
	static char* CopyString(const char* start, const char* end);

private:
	KEL_MUST_CHECK status_t ParseAttribute(const char** position, const char** start, const char** end);
	KEL_MUST_CHECK status_t ParseComparison(const char** position);
	KEL_MUST_CHECK status_t ParseValue(const char** position);
	KEL_MUST_CHECK status_t StoredValue(QueryEntry* entry, uint8_t* buffer, uint32_t* type, size_t* size);

	char* fAttribute;
	char* fString;
	union {
		int64_t Int64;
		uint64_t Uint64;
		int32_t Int32;
		uint32_t Uint32;
		float Float;
		double Double;
		char String[kMaxQueryValue];
	} fValue;
	uint32_t fType;
	size_t fSize;
	bool fIsPattern;
	bool fIsSpecialTime;
	int32_t fScore;
	bool fHasIndex;
};

class Operator : public Term {
public:
	// Takes ownership of both subtrees and becomes their parent.
	Operator(Term* left, int8_t op, Term* right);
	~Operator() override;

	Term* Left() const { return fLeft; }
	Term* Right() const { return fRight; }

	KEL_MUST_CHECK status_t Match(QueryEntry* entry, const char* attribute = nullptr, uint32_t type = 0,
		const uint8_t* key = nullptr, size_t size = 0) override;
	void Complement() override;
	void CalculateScore(QueryIndexSource& index) override;
	// and: the better of its subtrees' scores; or: the worse.
	int32_t Score() const override;
	// B_OK when the code is and/or and both subtrees pass, else B_ERROR.
	KEL_MUST_CHECK status_t InitCheck() override;
	void PrintToStream() override;

private:
	Term* fLeft;
	Term* fRight;
};

class Expression {
public:
	// Parses `text` (null gives no tree) and prints the tree it built.
	explicit Expression(const char* text);
	~Expression();

	Expression(const Expression&) = delete;
	Expression& operator=(const Expression&) = delete;

	// B_OK when a tree was built, else B_BAD_VALUE.
	KEL_MUST_CHECK status_t InitCheck() const;
	Term* Root() const { return fTerm; }
	// Where parsing stopped in the text (for a failure: where it gave up).
	const char* Position() const { return fPosition; }

private:
	Term* ParseOr(const char** position);
	Term* ParseAnd(const char** position);
	Term* ParseEquation(const char** position);
	bool IsOperator(const char** position, char character);
	// Joins two terms under a new operator; deletes both and answers null when
	// that fails or would nest too deep.
	Term* Join(Term* left, int8_t op, Term* right);

	const char* fPosition;
	Term* fTerm;
	int32_t fDepth;  // nesting of the element being parsed
};

// #pragma mark - Index choice and and-siblings

// The equations whose indices a query walks, pushed so that popping gives the
// order of iteration: both sides of every or, the better-scoring side of
// every and (the left one on a tie).  Scores must have been calculated.
// B_ERROR (after a message) for a term that is neither operator nor
// comparison, B_NO_MEMORY when a stack cannot grow; the equations pushed
// until then stay.
KEL_MUST_CHECK status_t collect_query_equations(Term* root, Stack<Equation*>* equations);

// Whether the node a walk over `term`'s index found satisfies the rest of the
// tree: going up from `term`, the other side of every and-ancestor must match.
// Or-ancestors are passed over.  Errors count as NO_MATCH (reported).
KEL_MUST_CHECK status_t match_and_siblings(Term* term, QueryEntry* entry);
