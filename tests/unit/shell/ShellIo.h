// Standard output and input redirection for tests of the shell, which prints
// with printf and reads with fgets.
#pragma once

#include <cstdio>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

namespace kel_test {

// Collects everything written to standard output between construction and
// Take().
class StdoutCapture {
public:
	StdoutCapture()
	{
		fflush(stdout);
		fFile = tmpfile();
		fSaved = dup(STDOUT_FILENO);
		if (fFile != nullptr && fSaved >= 0)
			dup2(fileno(fFile), STDOUT_FILENO);
	}

	~StdoutCapture() { Take(); }

	StdoutCapture(const StdoutCapture&) = delete;
	StdoutCapture& operator=(const StdoutCapture&) = delete;

	// Restores standard output and answers what was written.
	std::string Take()
	{
		if (fFile == nullptr)
			return fText;
		fflush(stdout);
		if (fSaved >= 0) {
			dup2(fSaved, STDOUT_FILENO);
			close(fSaved);
			fSaved = -1;
		}
		rewind(fFile);
		char buffer[4096];
		size_t got;
		while ((got = fread(buffer, 1, sizeof(buffer), fFile)) > 0)
			fText.append(buffer, got);
		fclose(fFile);
		fFile = nullptr;
		return fText;
	}

private:
	FILE* fFile = nullptr;
	int fSaved = -1;
	std::string fText;
};

// Makes `text` the content of standard input for the object's life.
class StdinScript {
public:
	explicit StdinScript(const std::string& text)
	{
		fFile = tmpfile();
		if (fFile != nullptr) {
			fwrite(text.data(), 1, text.size(), fFile);
			fflush(fFile);
			rewind(fFile);
		}
		fSaved = dup(STDIN_FILENO);
		if (fFile != nullptr)
			dup2(fileno(fFile), STDIN_FILENO);
		Forget();
	}

	~StdinScript()
	{
		if (fSaved >= 0) {
			dup2(fSaved, STDIN_FILENO);
			close(fSaved);
		}
		if (fFile != nullptr)
			fclose(fFile);
		Forget();
	}

	StdinScript(const StdinScript&) = delete;
	StdinScript& operator=(const StdinScript&) = delete;

private:
	// Drops what stdin buffered from the previous descriptor and its end mark.
	static void Forget()
	{
		__fpurge(stdin);
		clearerr(stdin);
	}

	FILE* fFile = nullptr;
	int fSaved = -1;
};

}  // namespace kel_test
