// The index and query entry points: listing, creating, removing and
// describing the volume's attribute indices, and one-shot and live queries.
//
// The index directory is the volume's indices root; its cookie is a
// TreeIterator over the root's tree, as a directory cookie is.  A query
// cookie is a Query together with its Expression (and, for a live query, a
// second parse of the text that only live updates evaluate).
#include "core/kernel_interface.h"

#include "core/BPlusTree.h"
#include "core/Caller.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/QueryRun.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/port.h"

#include <cstddef>
#include <cstring>
#include <new>

// #pragma mark - the index directory

status_t kel_open_indexdir(void* ns, void** _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || _cookie == nullptr)
		return report_error("kel_open_indexdir", 1, B_BAD_VALUE);
	Inode* indices = volume->IndicesNode();
	if (indices == nullptr)
		return report_error("kel_open_indexdir", 2, B_ENTRY_NOT_FOUND);

	BPlusTree* tree;
	status_t status = indices->GetTree(&tree);
	if (status != B_OK)
		return report_error("kel_open_indexdir", 3, status);
	TreeIterator* iterator = new(std::nothrow) TreeIterator(tree);
	if (iterator == nullptr)
		return report_error("kel_open_indexdir", 4, B_NO_MEMORY);
	*_cookie = iterator;
	return B_OK;
}

status_t kel_close_indexdir(void* ns, void* cookie)
{
	if (ns == nullptr || cookie == nullptr)
		return report_error("kel_close_indexdir", 1, B_BAD_VALUE);
	return B_OK;
}

status_t kel_free_indexdir_cookie(void* ns, void* /*node*/, void* cookie)
{
	if (ns == nullptr || cookie == nullptr)
		return report_error("kel_free_indexdir_cookie", 1, B_BAD_VALUE);
	delete static_cast<TreeIterator*>(cookie);
	return B_OK;
}

status_t kel_rewind_indexdir(void* ns, void* cookie)
{
	if (ns == nullptr || cookie == nullptr)
		return report_error("kel_rewind_indexdir", 1, B_BAD_VALUE);
	status_t status = static_cast<TreeIterator*>(cookie)->Rewind();
	if (status != B_OK)
		return report_error("kel_rewind_indexdir", 2, status);
	return B_OK;
}

status_t kel_read_indexdir(void* ns, void* cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || cookie == nullptr || num == nullptr || dirent == nullptr)
		return report_error("kel_read_indexdir", 1, B_BAD_VALUE);
	const size_t header = offsetof(kernel::dirent, d_name);
	if (bufferSize <= header)
		return report_error("kel_read_indexdir", 2, B_BAD_VALUE);

	// The name space behind the record, at most a key and its terminator.
	size_t space = bufferSize - header;
	uint16_t maxLength = uint16_t(space > BPLUSTREE_MAX_KEY_LENGTH + 1
		? BPLUSTREE_MAX_KEY_LENGTH + 1 : space);
	uint16_t length;
	off_t id;
	status_t status = static_cast<TreeIterator*>(cookie)->GetNextEntry(dirent->d_name, &length,
		maxLength, &id);
	if (status == B_ENTRY_NOT_FOUND) {
		*num = 0;
		return B_OK;
	}
	if (status != B_OK)
		return report_error("kel_read_indexdir", 3, status);

	dirent->d_dev = volume->ID();
	dirent->d_pdev = volume->ID();
	dirent->d_ino = id;
	dirent->d_pino = volume->ToVnode(volume->Indices());
	dirent->d_reclen = uint16_t(strlen(dirent->d_name) + 28);
	*num = 1;
	return B_OK;
}

// #pragma mark - creating, removing and describing indices

// The refusals shared by index creation and removal.
static status_t check_index_change(Volume* volume, const char* name)
{
	if (volume == nullptr || name == nullptr || name[0] == '\0')
		return B_BAD_VALUE;
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;
	if (kel_caller_uid() != 0)
		return B_NOT_ALLOWED;
	return B_OK;
}

// Makes the index `name`, marked incomplete.  An incomplete index of that
// name and type left by an interrupted creation is taken as it is.
static status_t create_incomplete_index(Volume* volume, const char* name, uint32_t type)
{
	Transaction transaction(volume, volume->Indices());
	if (!transaction.IsStarted())
		return B_ERROR;
	Index index(volume);
	status_t status = index.Create(&transaction, name, type);
	if (status == B_FILE_EXISTS) {
		if (index.SetTo(name) == B_OK && index.IsIncomplete() && index.Type() == type)
			return B_OK;
		return B_FILE_EXISTS;
	}
	if (status != B_OK)
		return status;
	index.Node()->SetFlags(INODE_INDEX_FILLING);
	status = index.Node()->WriteBack(&transaction);
	if (status != B_OK)
		return status;
	return transaction.Done();
}

status_t kel_create_index(void* ns, const char* name, int type, int flags)
{
	kel_print("kel: %s() ", "kel_create_index");
	kel_print("name = \"%s\", type = %d, flags = %d\n", name != nullptr ? name : "(null)", type,
		flags);
	Volume* volume = static_cast<Volume*>(ns);
	status_t status = check_index_change(volume, name);
	if (status != B_OK)
		return status;

	status = create_incomplete_index(volume, name, uint32_t(type));
	if (status != B_OK)
		return report_error("kel_create_index", 2, status);
	// The values that exist already go in after the index is made, in
	// transactions of their own; until the last one the index stays marked
	// incomplete (on disk), so an interrupted fill never passes for a
	// complete index, and creating it again finishes it.
	status = fill_index(volume, name);
	if (status != B_OK)
		return report_error("kel_create_index", 3, status);
	return B_OK;
}

status_t kel_remove_index(void* ns, const char* name)
{
	Volume* volume = static_cast<Volume*>(ns);
	status_t status = check_index_change(volume, name);
	if (status != B_OK)
		return status;
	// Every name query, every size and time query, and the volume's own
	// bookkeeping rely on these: without them queries would answer nothing
	// and say nothing of it.
	if (is_builtin_index(name)) {
		kel_print("kel: the built-in index \"%s\" cannot be removed\n", name);
		return B_NOT_ALLOWED;
	}
	Inode* indices = volume->IndicesNode();
	if (indices == nullptr)
		return B_ENTRY_NOT_FOUND;

	Transaction transaction(volume, volume->Indices());
	if (!transaction.IsStarted())
		return report_error("kel_remove_index", 1, B_ERROR);
	status = indices->Remove(&transaction, name, nullptr, false);
	if (status != B_OK)
		return report_error("kel_remove_index", 2, status);
	return transaction.Done();
}

status_t kel_rename_index(void* /*ns*/, const char* oldName, const char* newName)
{
	kel_print("kel: %s() ", "kel_rename_index");
	kel_print("from = %s, to = %s\n", oldName != nullptr ? oldName : "(null)",
		newName != nullptr ? newName : "(null)");
	// An index keeps its name for its whole life.
	return report_error("kel_rename_index", 1, B_ENTRY_NOT_FOUND);
}

status_t kel_stat_index(void* ns, const char* name, index_info* info)
{
	kel_print("kel: %s() ", "kel_stat_index");
	kel_print("name = %s\n", name != nullptr ? name : "(null)");
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || name == nullptr || info == nullptr)
		return report_error("kel_stat_index", 1, B_BAD_VALUE);

	Index index(volume);
	status_t status = index.SetTo(name);
	if (status != B_OK)
		return report_error("kel_stat_index", 2, status);

	Inode* node = index.Node();
	const kel_inode* record = node->Node();
	info->type = index.Type();
	info->size = node->Size();
	info->modification_time = kel_time_seconds(record->last_modified_time);
	info->creation_time = kel_time_seconds(record->create_time);
	info->uid = uint32_t(record->uid);
	info->gid = uint32_t(record->gid);
	return B_OK;
}

// #pragma mark - queries

// A query cookie: the query and the expressions it runs.
struct query_cookie {
	Expression* expression;
	Query* query;
};

// Parses `text`; null (after the parse failure message) when it has no tree.
static status_t parse_query(const char* text, Expression** _expression)
{
	Expression* expression = new(std::nothrow) Expression(text);
	if (expression == nullptr)
		return B_NO_MEMORY;
	if (expression->InitCheck() != B_OK) {
		kel_print("kel: Could not parse query, stopped at: \"%s\"\n",
			expression->Position() != nullptr ? expression->Position() : "");
		delete expression;
		return B_BAD_VALUE;
	}
	*_expression = expression;
	return B_OK;
}

status_t kel_open_query(void* ns, const char* queryString, uint32_t flags, int32_t port,
	int32_t token, void** _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || queryString == nullptr || _cookie == nullptr)
		return report_error("kel_open_query", 1, B_BAD_VALUE);
	kel_print("kel: query = \"%s\", flags = %lu, port_id = %ld, token = %ld\n", queryString,
		(unsigned long)flags, (long)port, (long)token);

	Expression* expression;
	status_t status = parse_query(queryString, &expression);
	if (status != B_OK)
		return report_error("kel_open_query", 2, status);

	// Live updates arrive on other threads while the cookie is read; they
	// evaluate a copy of their own, so that the two never share the values
	// an equation converts.
	Expression* liveExpression = nullptr;
	if ((flags & QUERY_LIVE) != 0) {
		status = parse_query(queryString, &liveExpression);
		if (status != B_OK) {
			delete expression;
			return report_error("kel_open_query", 3, status);
		}
	}

	query_cookie* cookie = new(std::nothrow) query_cookie;
	Query* query = new(std::nothrow) Query(volume, expression, flags & ~QUERY_LIVE);
	if (cookie == nullptr || query == nullptr) {
		delete query;
		delete cookie;
		delete liveExpression;
		delete expression;
		return report_error("kel_open_query", 4, B_NO_MEMORY);
	}
	if (liveExpression != nullptr) {
		query->AdoptLiveExpression(liveExpression);
		query->SetLiveMode(port, token);
	}

	cookie->expression = expression;
	cookie->query = query;
	*_cookie = cookie;
	return B_OK;
}

status_t kel_close_query(void* /*ns*/, void* /*cookie*/)
{
	// A live query keeps sending updates until its cookie is freed.
	return B_OK;
}

status_t kel_free_query_cookie(void* /*ns*/, void* /*node*/, void* _cookie)
{
	query_cookie* cookie = static_cast<query_cookie*>(_cookie);
	if (cookie == nullptr)
		return report_error("kel_free_query_cookie", 1, B_BAD_VALUE);
	delete cookie->query;
	delete cookie->expression;
	delete cookie;
	return B_OK;
}

status_t kel_read_query(void* /*ns*/, void* _cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize)
{
	query_cookie* cookie = static_cast<query_cookie*>(_cookie);
	if (cookie == nullptr || num == nullptr || dirent == nullptr)
		return report_error("kel_read_query", 1, B_BAD_VALUE);

	status_t status = cookie->query->GetNextEntry(dirent, bufferSize);
	if (status == B_OK) {
		*num = 1;
		return B_OK;
	}
	if (status == B_ENTRY_NOT_FOUND) {
		*num = 0;
		return B_OK;
	}
	return status;
}
