// Running a parsed query over a volume: index choice, the walk over the
// index trees, delivery of matching nodes as dirents, and live queries.
//
// The expression classes (Expression, Equation, Operator) are in
// core/Query.h; this header adds the class that runs them, Query, and the
// adapters that let an equation read a volume's Inode (InodeQueryEntry) and
// score against the volume's indices (VolumeIndexSource).
//
// A Query never walks the directory hierarchy: each equation it iterates
// names an attribute, and the query walks that attribute's index (or, with
// QUERY_NON_INDEXED, the "name" index, which lists every named node), then
// tests every candidate against the rest of the expression.
//
// Ownership: a Query does not own the expression it reads with (its cookie
// deletes it).  It owns its tree iterator and, for a live query, the private
// copy of the expression that live updates evaluate (AdoptLiveExpression).
//
// Locking: GetNextEntry runs without the volume's query lock; LiveUpdate
// runs under it (Volume::UpdateLiveQueries), before the index is changed.
// Equations cache a value converted to the type of whatever they were last
// compared with, so reader and updater must not share them: a live query
// evaluates updates on its own copy of the expression.  Without a copy, the
// caller must not read the query while updates can arrive.  Lock order:
// the volume's query lock, then an inode's small-data lock.
#pragma once

#include "core/Index.h"
#include "core/Query.h"
#include "core/Stack.h"
#include "kernel/fsproto.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

class BPlusTree;
class Inode;
class TreeIterator;
class Volume;

template<typename T>
class Chain;

// Query flags.
constexpr uint32_t QUERY_LIVE = 0x1;
constexpr uint32_t QUERY_NON_INDEXED = 0x2;

// An Inode as an equation reads it: the name from its name entry
// (Inode::GetName), the size and time from the inode, attributes from the
// small data (under the small-data lock) or else the attribute inode, read
// from offset 0 under its own lock.
class InodeQueryEntry : public QueryEntry {
public:
	explicit InodeQueryEntry(Inode* inode) : fInode(inode) {}

	KEL_MUST_CHECK status_t GetName(char* buffer, size_t bufferSize) override;
	off_t Size() override;
	off_t LastModified() override;
	KEL_MUST_CHECK status_t ReadAttribute(const char* name, uint32_t* type, uint8_t* buffer,
		size_t* length) override;

private:
	Inode* fInode;
};

// Scores from the size of the volume's index streams.
class VolumeIndexSource : public QueryIndexSource {
public:
	explicit VolumeIndexSource(Volume* volume) : fVolume(volume) {}

	KEL_MUST_CHECK status_t IndexStreamSize(const char* name, off_t* size) override;

private:
	Volume* fVolume;
};

// The characters of a pattern before the first wildcard or backslash: the
// part of a key that is known literally, so that an index walk may start
// there.  (A backslash escapes the next character in the pattern; the key
// holds that character without it.)
int32_t query_pattern_prefix(const char* pattern);

class Query {
public:
	// Scores the expression's equations against the volume's indices and
	// collects the equations to iterate.  With QUERY_LIVE the query joins
	// the volume's chain at once (it sends nothing until SetLiveMode).
	Query(Volume* volume, Expression* expression, uint32_t flags);
	// Leaves the volume's chain, deletes the iterator and the live copy; the
	// expression stays (its owner deletes it).
	~Query();

	Query(const Query&) = delete;
	Query& operator=(const Query&) = delete;

	// The next matching node: B_OK with `dirent` filled (the name cut to the
	// space up to `bufferSize`), B_ENTRY_NOT_FOUND when every equation has
	// been walked (again on every further call); any other error when the
	// query could not be set up.
	KEL_MUST_CHECK status_t GetNextEntry(kernel::dirent* dirent, size_t bufferSize);

	// Makes the query live (joining the chain if it is not yet) and sets the
	// target of its messages.  A port below 0 sends nothing.
	void SetLiveMode(int32_t port, int32_t token);
	// Takes ownership of a second parse of the same query text, which live
	// updates evaluate so that they never touch the values the reader uses.
	void AdoptLiveExpression(Expression* expression);

	// Evaluates the expression on `inode` with the old and the new value of
	// `attribute` (keys with their explicit lengths; none means no value)
	// and sends op 1 or 2 when the outcome changes.  Called under the
	// volume's query lock.
	void LiveUpdate(Inode* inode, const char* attribute, int32_t type, const uint8_t* oldKey,
		size_t oldLength, const uint8_t* newKey, size_t newLength);

	// Sends `op` (a node now exists or is gone) with `name` when the node,
	// with the values it has, matches.  Called under the volume's query lock.
	void ReportNode(Inode* inode, int32_t op, const char* name);

	Expression* GetExpression() const { return fExpression; }
	uint32_t Flags() const { return fFlags; }
	int32_t Port() const { return fPort; }

private:
	friend class Chain<Query>;

	KEL_MUST_CHECK status_t PrepareEquation(Equation* equation);
	KEL_MUST_CHECK status_t GetNextMatching(kernel::dirent* dirent, size_t bufferSize);
	void SendNotification(int32_t op, Inode* inode, const char* name);

	Volume* fVolume;
	Expression* fExpression;
	Expression* fLiveExpression;
	Equation* fCurrent;
	TreeIterator* fIterator;
	// Whether fCurrent walks its own index (else the "name" index, and each
	// candidate is tested against the equation itself).
	bool fCurrentHasIndex;
	Index fIndex;
	Stack<Equation*> fStack;
	// B_OK, or why the equations could not all be collected: every read
	// answers it rather than a part of the matches.
	status_t fStatus;
	uint32_t fFlags;
	int32_t fPort;
	int32_t fToken;
	bool fRegistered;
	Query* fNext;
};
