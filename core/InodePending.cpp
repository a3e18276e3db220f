// FIXME: stand-ins for the parts of the core the inode code calls but that do
// not exist yet: the indices, and the small data and attributes.  Each answers an honest error, so that
// every operation that needs one of them fails (and is undone) instead of
// pretending to have worked.  Each part's own source replaces its section
// here when it lands; the duplicate definitions make the linker say so.
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Report.h"
#include "core/Volume.h"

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
