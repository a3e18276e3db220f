// FIXME: stand-ins for the parts of the core the inode code calls but that do
// not exist yet: the B+tree and its iterator, the indices, the small data and
// attributes, and the data stream.  Each answers an honest error, so that
// every operation that needs one of them fails (and is undone) instead of
// pretending to have worked.  Each part's own source replaces its section
// here when it lands; the duplicate definitions make the linker say so.
#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Report.h"

// #pragma mark - B+tree (replaced by core/BPlusTree.cpp)

BPlusTree::BPlusTree(Transaction* /*transaction*/, Inode* /*stream*/, int32_t /*nodeSize*/)
	:
	fStatus(B_ERROR)
{
}

BPlusTree::BPlusTree(Inode* /*stream*/)
	:
	fStatus(B_ERROR)
{
}

BPlusTree::~BPlusTree() = default;

status_t BPlusTree::InitCheck() const
{
	return fStatus;
}

status_t BPlusTree::Find(const uint8_t* /*key*/, uint16_t /*keyLength*/, off_t* /*value*/)
{
	return B_ERROR;
}

status_t BPlusTree::Insert(Transaction* /*transaction*/, const uint8_t* /*key*/,
	uint16_t /*keyLength*/, off_t /*value*/)
{
	return B_ERROR;
}

status_t BPlusTree::Remove(Transaction* /*transaction*/, const uint8_t* /*key*/,
	uint16_t /*keyLength*/, off_t /*value*/)
{
	return B_ERROR;
}

TreeIterator::TreeIterator(BPlusTree* tree) : fTree(tree) {}

TreeIterator::~TreeIterator() = default;

status_t TreeIterator::GetNextEntry(void* /*key*/, uint16_t* /*keyLength*/,
	uint16_t /*maxLength*/, off_t* /*value*/, uint16_t* /*duplicate*/)
{
	return B_ERROR;
}

// #pragma mark - indices (replaced by core/Index.cpp)

Index::Index(Volume* volume) : fVolume(volume) {}

Index::~Index() = default;

status_t Index::InsertName(Transaction*, const char*, Inode*) { return B_ERROR; }
status_t Index::RemoveName(Transaction*, const char*, Inode*) { return B_ERROR; }
status_t Index::InsertSize(Transaction*, Inode*) { return B_ERROR; }
status_t Index::RemoveSize(Transaction*, Inode*) { return B_ERROR; }
status_t Index::InsertLastModified(Transaction*, Inode*) { return B_ERROR; }
status_t Index::RemoveLastModified(Transaction*, Inode*) { return B_ERROR; }

// #pragma mark - small data and attributes (replaced with the attribute code)

status_t Inode::SetName(Transaction* /*transaction*/, const char* /*name*/)
{
	return B_ERROR;
}

status_t Inode::RemoveAttributes(Transaction* /*transaction*/)
{
	// Nothing to remove is the one case that needs no attribute code: no
	// attribute directory and no small data besides the name entry.
	if (!Attributes().IsZero())
		return B_ERROR;

	const kel_inode* node = Node();
	const uint8_t* end = fBlock + GetVolume()->InodeSize();
	const small_data* item = reinterpret_cast<const small_data*>(node->SmallDataStart());
	while (!item->IsLast(node)) {
		const uint8_t* at = reinterpret_cast<const uint8_t*>(item);
		if (item->name_size != 1 || at + sizeof(small_data) + 1 > end
			|| item->Name()[0] != KEL_NAME_ENTRY_NAME)
			return B_ERROR;
		if (at + item->Size() > end - sizeof(small_data))
			break;
		item = item->Next();
	}
	return B_OK;
}

// #pragma mark - data stream (replaced with the data-stream code)

status_t Inode::SetFileSize(Transaction* /*transaction*/, off_t size)
{
	// Only a stream that holds no blocks is already of size 0.
	const data_stream& stream = Node()->data;
	if (size == 0 && stream.size == 0 && stream.max_direct_range == 0
		&& stream.max_indirect_range == 0 && stream.max_double_indirect_range == 0
		&& stream.direct[0].IsZero())
		return B_OK;
	return B_ERROR;
}
