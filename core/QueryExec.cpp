// Running queries over a volume: the node adapter, index choice, the walk
// over an index tree, and the volume's chain of live queries.
#include "core/QueryRun.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Report.h"
#include "core/Vnode.h"
#include "kernel/fsproto.h"
#include "core/Volume.h"
#include "core/kel.h"
#include "core/port.h"

#include <cstring>
#include <new>

// #pragma mark - InodeQueryEntry

status_t InodeQueryEntry::GetName(char* buffer, size_t bufferSize)
{
	if (buffer == nullptr || bufferSize == 0)
		return B_BAD_VALUE;
	// Inode::GetName is given no size, so the name goes through a full-length local buffer first
	// and is cut afterwards: with `bufferSize` 5, "letter" becomes "lett" and a 0 byte.
	char name[B_FILE_NAME_LENGTH];
	if (fInode->GetName(name) != B_OK)
		return B_ERROR;
	size_t length = strnlen(name, sizeof(name) - 1);
	if (length >= bufferSize)
		length = bufferSize - 1;
	memcpy(buffer, name, length);
	buffer[length] = '\0';
	return B_OK;
}

// The size the "size" index holds: what a query walking that index finds,
// so that a file being written (entered anew at its close) answers the same
// whichever equation a query walks.
off_t InodeQueryEntry::Size()
{
	return fInode->OldSize();
}

off_t InodeQueryEntry::LastModified()
{
	return fInode->LastModified();
}

// A value that does not fit the attribute's index is not in it: a query
// tests it as the index holds it, as no value.
static bool hidden_by_index(Volume* volume, const char* name, uint32_t type, size_t length)
{
	if (is_builtin_index(name))
		return false;
	Index index(volume);
	return index.SetTo(name) == B_OK && !index.Fits(type, length);
}

status_t InodeQueryEntry::ReadAttribute(const char* name, uint32_t* type, uint8_t* buffer,
	size_t* length)
{
	size_t fullLength = 0;
	bool found = false;
	{
		SimpleLocker locker(fInode->SmallDataLock());
		const small_data* item = fInode->FindSmallData(name);
		if (item != nullptr) {
			size_t size = item->data_size < *length ? item->data_size : *length;
			memcpy(buffer, item->Data(), size);
			*type = item->type;
			*length = size;
			fullLength = item->data_size;
			found = true;
		}
	}
	if (found)
		return hidden_by_index(fInode->GetVolume(), name, *type, fullLength)
			? B_ENTRY_NOT_FOUND : B_OK;

	Inode* attribute;
	if (fInode->GetAttribute(name, &attribute) != B_OK)
		return B_ENTRY_NOT_FOUND;
	status_t status;
	{
		ReadLocked locked(attribute->Lock());
		if (locked.IsLocked() < B_OK)
			status = B_IO_ERROR;
		else {
			*type = attribute->Node()->type;
			fullLength = size_t(attribute->Size());
			status = attribute->ReadAt(0, buffer, length) == B_OK ? B_OK : B_IO_ERROR;
		}
	}
	fInode->ReleaseAttribute(attribute);
	if (status == B_OK && hidden_by_index(fInode->GetVolume(), name, *type, fullLength))
		return B_ENTRY_NOT_FOUND;
	return status;
}

// #pragma mark - VolumeIndexSource

status_t VolumeIndexSource::IndexStreamSize(const char* name, off_t* size)
{
	Index index(fVolume);
	status_t status = index.SetTo(name);
	if (status != B_OK)
		return status;
	// An index still being filled is not walked, so it scores as none.
	if (index.IsIncomplete())
		return B_ENTRY_NOT_FOUND;
	*size = index.Node()->Size();
	return B_OK;
}

// Unlike getFirstPatternSymbol this also stops at a backslash. "ab*c" gives 2, "*.txt" gives 0,
// and a text without special characters gives its full length.
int32_t query_pattern_prefix(const char* pattern)
{
	for (int32_t index = 0; pattern[index] != '\0'; index++) {
		char c = pattern[index];
		if (c == '*' || c == '?' || c == '[' || c == '\\')
			return index;
	}
	return int32_t(strlen(pattern));
}

// #pragma mark - Query

Query::Query(Volume* volume, Expression* expression, uint32_t flags)
	:
	fVolume(volume),
	fExpression(expression),
	fLiveExpression(nullptr),
	fCurrent(nullptr),
	fIterator(nullptr),
	fCurrentHasIndex(false),
	fIndex(volume),
	fStatus(B_OK),
	fFlags(flags),
	fPort(-1),
	fToken(0),
	fRegistered(false),
	fNext(nullptr)
{
	if (volume != nullptr && expression != nullptr && expression->Root() != nullptr) {
		VolumeIndexSource source(volume);
		expression->Root()->CalculateScore(source);
		fStatus = collect_query_equations(expression->Root(), &fStack);
	}
	if ((flags & QUERY_LIVE) != 0 && volume != nullptr) {
		volume->AddQuery(this);
		fRegistered = true;
	}
}

Query::~Query()
{
	// Leaving the chain comes before the deletes: RemoveQuery waits for the query lock, which an
	// update walk holds throughout, so no other thread's update still uses the live tree.
	// `fExpression` is not deleted here.
	if (fRegistered)
		fVolume->RemoveQuery(this);
	delete fIterator;
	delete fLiveExpression;
}

void Query::SetLiveMode(int32_t port, int32_t token)
{
	if (fVolume == nullptr)
		return;
	{
		// Port and token change together under the lock, so an update can't pair a new port with
		// an old token.
		SimpleLocker locker(fVolume->QueryLock());
		fPort = port;
		fToken = token;
	}
	fFlags |= QUERY_LIVE;
	if (!fRegistered) {
		fVolume->AddQuery(this);
		fRegistered = true;
	}
}

void Query::AdoptLiveExpression(Expression* expression)
{
	if (expression != nullptr && expression->Root() != nullptr && fVolume != nullptr) {
		// Operator::Match orders the sides of an or by score, so the tree is scored before updates
		// can see it.
		VolumeIndexSource source(fVolume);
		expression->Root()->CalculateScore(source);
	}
	Expression* previous;
	if (fVolume != nullptr) {
		SimpleLocker locker(fVolume->QueryLock());
		previous = fLiveExpression;
		fLiveExpression = expression;
	} else {
		previous = fLiveExpression;
		fLiveExpression = expression;
	}
	// The old tree was swapped out under the query lock, so running updates are done with it and
	// it can be deleted outside. After a null `expression`, LiveUpdate falls back to
	// `fExpression`.
	delete previous;
}

status_t Query::PrepareEquation(Equation* equation)
{
	const char* attribute = equation->Attribute();
	const bool queryNonIndexed = (fFlags & QUERY_NON_INDEXED) != 0;

	bool hasIndex = fIndex.SetTo(attribute) == B_OK;
	if (!hasIndex && !queryNonIndexed)
		return B_ENTRY_NOT_FOUND;
	// An index still being filled may lack older values: every named node
	// is tested instead, so the answer is complete all the same.
	const bool incomplete = hasIndex && fIndex.IsIncomplete();

	uint32_t type;
	if (!hasIndex || incomplete || equation->Op() == OP_UNEQUAL) {
		// Every named node is a candidate, tested against the equation.
		type = hasIndex ? fIndex.Type() : KEL_STRING_TYPE;
		hasIndex = false;
		if (fIndex.SetTo("name") != B_OK)
			return B_ENTRY_NOT_FOUND;
	} else
		type = fIndex.Type();

	if (equation->ConvertValue(type) != B_OK)
		return B_BAD_VALUE;

	BPlusTree* tree;
	if (fIndex.Node()->GetTree(&tree) != B_OK)
		return B_ERROR;
	TreeIterator* iterator = new(std::nothrow) TreeIterator(tree);
	if (iterator == nullptr)
		return B_NO_MEMORY;

	fCurrentHasIndex = hasIndex;
	fIterator = iterator;

	const int8_t op = equation->Op();
	if (!hasIndex
		|| (op != OP_EQUAL && op != OP_GREATER_THAN && op != OP_GREATER_THAN_OR_EQUAL
			&& !equation->IsPattern()))
		return B_OK;

	const uint8_t* value = static_cast<const uint8_t*>(equation->Value());
	size_t keySize = fIndex.KeySize();
	if (equation->IsPattern()) {
		// Only the literal part of the pattern can position the walk; an
		// escaped character ends it, since the key holds it unescaped.  A
		// pattern is text: over keys of another type it positions nothing.
		if (equation->Type() != KEL_STRING_TYPE)
			return B_OK;
		int32_t prefix = query_pattern_prefix(reinterpret_cast<const char*>(value));
		if (prefix <= 0)
			return B_OK;
		keySize = size_t(prefix);
	}
	if (keySize == 0) {
		if (equation->Type() != KEL_STRING_TYPE)
			return report_error("PrepareQuery", 1, B_ENTRY_NOT_FOUND);
		keySize = strnlen(reinterpret_cast<const char*>(value), kMaxQueryValue);
		if (keySize == 0)
			keySize = 1;
	}

	uint8_t shifted[sizeof(int64_t)];
	if (equation->IsSpecialTime() && keySize == sizeof(int64_t)) {
		kel_store<int64_t>(shifted, kel_time_bound(kel_load<int64_t>(value)));
		value = shifted;
	}

	status_t status = fIterator->Find(value, uint16_t(keySize));
	if (op == OP_EQUAL && !equation->IsPattern() && !equation->IsSpecialTime())
		return status;
	if (status == B_ENTRY_NOT_FOUND)
		return B_OK;
	if (status != B_OK)
		return report_error("PrepareQuery", 2, status);
	return B_OK;
}

// Continues the current equation's walk up to the next node that satisfies the whole tree.
// B_BAD_VALUE means the caller's buffer is too small; any other error means this equation is
// finished.
status_t Query::GetNextMatching(kernel::dirent* dirent, size_t bufferSize)
{
	Equation* equation = fCurrent;
	const int8_t op = equation->Op();
	for (;;) {
		uint8_t key[kMaxQueryValue + 1];
		uint16_t keyLength;
		off_t id;
		uint16_t duplicate;
		status_t status = fIterator->GetNextEntry(key, &keyLength, sizeof(key), &id, &duplicate);
		if (status != B_OK)
			return status;
		if (keyLength > kMaxQueryValue)
			keyLength = uint16_t(kMaxQueryValue);

		// Entries with `duplicate` of 2 or more share a key that has already passed, since a
		// failing key is skipped with all its duplicates.
		if (fCurrentHasIndex && duplicate < 2 && !equation->CompareTo(key, keyLength)) {
			// Keys ascend, so for these comparisons the first failure ends the walk. Greater-than
			// must go on: `size > 1000` may start on keys equal to 1000. A pattern must too: for
			// "ab*c", "abd" fails but "abec" follows.
			if ((op == OP_LESS_THAN || op == OP_LESS_THAN_OR_EQUAL || op == OP_EQUAL)
				&& !equation->IsPattern())
				return B_ENTRY_NOT_FOUND;
			if (duplicate == 1)
				fIterator->SkipDuplicates();
			continue;
		}

		Vnode vnode(fVolume, id);
		Inode* inode;
		if (vnode.Get(&inode) != B_OK) {
			report_error("GetNextMatching", 1, B_ENTRY_NOT_FOUND);
			kel_print("kel: could not get inode %lld in index \"%s\"!\n", (long long)id,
				equation->Attribute());
			continue;
		}

		InodeQueryEntry entry(inode);
		status = MATCH_OK;
		// An index walk has already tested the equation through its key. A walk over names has
		// not, so the equation is matched here before its and-siblings.
		if (!fCurrentHasIndex)
			status = equation->Match(&entry);
		if (status == MATCH_OK)
			status = match_and_siblings(equation, &entry);
		if (status != MATCH_OK)
			continue;

		const size_t header = offsetof(kernel::dirent, d_name);
		// At least one byte must remain behind the header for the name's terminator.
		if (bufferSize <= header)
			return B_BAD_VALUE;
		dirent->d_dev = fVolume->ID();
		dirent->d_pdev = fVolume->ID();
		dirent->d_ino = id;
		dirent->d_pino = fVolume->ToVnode(inode->Parent());
		if (entry.GetName(dirent->d_name, bufferSize - header) != B_OK) {
			kel_print("kel: inode %lld in query has no name!\n", (long long)inode->ID());
			dirent->d_name[0] = '\0';
		}
		dirent->d_reclen = uint16_t(strlen(dirent->d_name) + 28);
		return B_OK;
	}
}

status_t Query::GetNextEntry(kernel::dirent* dirent, size_t bufferSize)
{
	if (dirent == nullptr)
		return B_BAD_VALUE;
	if (fStatus != B_OK)
		return fStatus;
	for (;;) {
		if (fIterator == nullptr) {
			Equation* equation;
			for (;;) {
				if (!fStack.Pop(&equation)) {
					fIndex.Unset();
					return B_ENTRY_NOT_FOUND;
				}
				if (PrepareEquation(equation) == B_OK)
					break;
				delete fIterator;
				fIterator = nullptr;
			}
			fCurrent = equation;
		}

		status_t status = GetNextMatching(dirent, bufferSize);
		if (status == B_OK)
			return B_OK;
		if (status == B_BAD_VALUE)
			return status;
		delete fIterator;
		fIterator = nullptr;
		fCurrent = nullptr;
	}
}

void Query::SendNotification(int32_t op, Inode* inode, const char* name)
{
	// Best effort: a listener that has gone away misses an update; the change itself is done.
	ignore_status(send_notification(fPort, fToken, uint32_t(B_QUERY_UPDATE), op, fVolume->ID(), 0,
		fVolume->ToVnode(inode->Parent()), 0, inode->ID(), name));
}

void Query::LiveUpdate(Inode* inode, const char* attribute, int32_t type,
	const uint8_t* oldKey, size_t oldLength, const uint8_t* newKey, size_t newLength)
{
	Expression* expression = fLiveExpression != nullptr ? fLiveExpression : fExpression;
	if (fPort < 0 || expression == nullptr || expression->Root() == nullptr
		|| attribute == nullptr || inode == nullptr)
		return;

	Term* root = expression->Root();
	InodeQueryEntry entry(inode);
	const uint32_t typeCode = uint32_t(type);
	bool oldMatches = root->Match(&entry, attribute, typeCode, oldKey, oldLength) == MATCH_OK;
	bool newMatches = root->Match(&entry, attribute, typeCode, newKey, newLength) == MATCH_OK;

	const bool isName = strcmp(attribute, "name") == 0;
	const bool isString = typeCode == KEL_STRING_TYPE || typeCode == KEL_MIME_STRING_TYPE;

	// Keys carry their own length and need not be terminated: the name
	// sent is a terminated copy of exactly that many bytes.
	char newName[kMaxQueryValue + 1] = "";
	if (isString && newKey != nullptr) {
		size_t length = strnlen(reinterpret_cast<const char*>(newKey),
			newLength < kMaxQueryValue ? newLength : kMaxQueryValue);
		memcpy(newName, newKey, length);
		newName[length] = '\0';
	}

	char oldName[kMaxQueryValue + 1] = "";
	if (isName && oldKey != nullptr) {
		size_t length = strnlen(reinterpret_cast<const char*>(oldKey),
			oldLength < kMaxQueryValue ? oldLength : kMaxQueryValue);
		memcpy(oldName, oldKey, length);
		oldName[length] = '\0';
	}

	if (oldMatches && newMatches) {
		// Only a node that still has a name was renamed.
		if (!isName || oldKey == nullptr || newKey == nullptr)
			return;
		SendNotification(B_ENTRY_REMOVED, inode, oldName);
		SendNotification(B_ENTRY_CREATED, inode, newName);
		return;
	}
	if (!oldMatches && !newMatches)
		return;
	// A node that lost its name leaves under the one it had.
	const char* name = isName && newKey == nullptr ? oldName : newName;
	SendNotification(oldMatches ? B_ENTRY_REMOVED : B_ENTRY_CREATED, inode, name);
}

void Query::ReportNode(Inode* inode, int32_t op, const char* name)
{
	Expression* expression = fLiveExpression != nullptr ? fLiveExpression : fExpression;
	if (fPort < 0 || expression == nullptr || expression->Root() == nullptr || inode == nullptr)
		return;
	InodeQueryEntry entry(inode);
	if (expression->Root()->Match(&entry) == MATCH_OK)
		SendNotification(op, inode, name != nullptr ? name : "");
}

// #pragma mark - the volume's chain of live queries

void Volume::UpdateLiveQueries(Inode* inode, const char* attribute, int32_t type,
	const uint8_t* oldKey, size_t oldLength, const uint8_t* newKey, size_t newLength)
{
	// Held for the whole walk, so other threads can neither unlink a query nor replace its live
	// tree meanwhile.
	SimpleLocker locker(fQueryLock);
	for (Query* query = fQueries.Next(nullptr); query != nullptr; query = fQueries.Next(query))
		query->LiveUpdate(inode, attribute, type, oldKey, oldLength, newKey, newLength);
}

void Volume::ReportToLiveQueries(Inode* inode, int32_t op, const char* name)
{
	SimpleLocker locker(fQueryLock);
	for (Query* query = fQueries.Next(nullptr); query != nullptr; query = fQueries.Next(query))
		query->ReportNode(inode, op, name);
}

void Volume::AddQuery(Query* query)
{
	SimpleLocker locker(fQueryLock);
	fQueries.Add(query);
}

void Volume::RemoveQuery(Query* query)
{
	SimpleLocker locker(fQueryLock);
	fQueries.Remove(query);
}
