// Rows of the command table whose commands are not built yet: the attribute,
// query and check commands and the load and timing commands.  Each says so and
// does nothing else.
#include "shell/commands.h"

#include <cstdio>

// FIXME: the attribute, query, check and load commands are still to be built;
// until then their rows only answer that they are not available.
static void not_available(const char* command)
{
	printf("%s: not available yet\n", command);
}

void do_write_attr(int, char**) { not_available("wrattr"); }
void do_read_attr(int, char**) { not_available("rdattr"); }
void do_remove_attr(int, char**) { not_available("rmattr"); }
void do_attrtest(int, char**) { not_available("attrs"); }
void do_query(int, char**) { not_available("query"); }
void do_startquery(int, char**) { not_available("startquery"); }
void do_stopquery(int, char**) { not_available("stopquery"); }
void do_listqueries(int, char**) { not_available("lsquery"); }
void do_chkkel(int, char**) { not_available("chkkel"); }
void do_lat_fs(int, char**) { not_available("lat_fs"); }
void do_create(int, char**) { not_available("create"); }
void do_delete(int, char**) { not_available("delete"); }
void do_copytest(int, char**) { not_available("cptest"); }
void do_threadtest(int, char**) { not_available("threads"); }
void do_threadfiletest(int, char**) { not_available("mfile"); }
void do_cio(int, char**) { not_available("cio"); }
