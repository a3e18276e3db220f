// What kelfs-fuse finds out about an image before it mounts it, told in the
// user's terms: whether it holds a volume at all, whether the file is as
// long as the volume it holds, and whether it can be written.
#pragma once

#include <string>

struct image_report {
	// False when the image cannot be mounted; `problem` then says why,
	// beginning with the image's name ("IMAGE: not a kelfs volume (bad
	// magic)").
	bool usable = false;
	// The image cannot be written: a file without write permission (even for
	// the super user, who could write it all the same), a read-only device,
	// or one this process may only read.
	bool readOnly = false;
	std::string problem;
};

image_report inspect_image(const char* path);
