// The emulation prints a line for many calls; that would drown a bench's
// figures and cost more than what is measured.  Standard output goes to
// /dev/null while a Silence lives.
#pragma once

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace kel_bench {

class Silence {
public:
	Silence()
	{
		fflush(stdout);
		fSaved = dup(STDOUT_FILENO);
		int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (null >= 0) {
			dup2(null, STDOUT_FILENO);
			close(null);
		}
	}
	~Silence()
	{
		fflush(stdout);
		if (fSaved >= 0) {
			dup2(fSaved, STDOUT_FILENO);
			close(fSaved);
		}
	}
	Silence(const Silence&) = delete;
	Silence& operator=(const Silence&) = delete;

private:
	int fSaved = -1;
};

}  // namespace kel_bench
