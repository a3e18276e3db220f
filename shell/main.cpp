// kel_shell: the interactive test program of the file system.
//
//     kel_shell [--help | DISK_IMAGE | RANDOM_SEED]
#include "shell/fs_table.h"
#include "shell/startup.h"

#include <cstdio>

int main(int argc, char** argv)
{
	int status = shell_main(argc, argv, shell_fs_ops());
	fflush(stdout);
	return status;
}
