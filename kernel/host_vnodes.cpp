#include "kernel/host_vnodes.h"

#include "kernel/nspace.h"
#include "kernel/path.h"
#include "kernel/vnode.h"

namespace {

// The table gives one record to this much of its memory size (see
// init_vnode_table), and starts with the memory size it was built with.
constexpr int64_t kMemoryPerVnode = 32768;
const int64_t kDefaultVnodeMemory = memsize;

}  // namespace

void set_vnode_records(int records)
{
	memsize = records > 0 ? int64_t(records) * kMemoryPerVnode : kDefaultVnodeMemory;
}

int vnode_records()
{
	return vnnum;
}

int vnode_records_unused()
{
	return vnode_pool_count(VN_POOL_FREE) + vnode_pool_count(VN_POOL_IDLE);
}

status_t find_mounted_volume(const char* path, nspace_id* nsid, vnode_id* root)
{
	if (path == nullptr || nsid == nullptr || root == nullptr)
		return B_BAD_VALUE;
	// Resolving the mount point crosses into the volume and yields its root.
	vnode* node = nullptr;
	status_t status = get_file_fd(true, -1, path, true, &node);
	if (status != B_OK)
		return status;
	const bool mounted = node->ns != rootvn->ns;
	*nsid = node->ns->nsid;
	*root = node->vnid;
	dec_vnode(node, false);
	return mounted ? B_OK : B_BAD_VALUE;
}
