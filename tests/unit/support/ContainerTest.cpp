// Chain and Stack.
#include "core/Chain.h"
#include "core/Stack.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The chain stores no nodes of its own but links its members through their fNext, so a Link has to
// outlive its membership.
struct Link {
	explicit Link(int id) : id(id), fNext(nullptr) {}
	int id;
	Link* fNext;
};

// Collects the ids from front to back. Next(nullptr) answers the first link and Next(link) its
// successor, with null marking the end.
std::vector<int> Walk(const Chain<Link>& chain)
{
	std::vector<int> ids;
	for (Link* link = chain.Next(nullptr); link != nullptr; link = chain.Next(link))
		ids.push_back(link->id);
	return ids;
}

TEST(ChainTest, AddPushesAtTheFront)
{
	Chain<Link> chain;
	EXPECT_EQ(nullptr, chain.Next(nullptr));

	Link a(1), b(2), c(3);
	chain.Add(&a);
	chain.Add(&b);
	chain.Add(&c);
	EXPECT_EQ((std::vector<int>{3, 2, 1}), Walk(chain));
}

// Every case builds a fresh chain from 1 to 4. Adding at the front makes it 4, 3, 2, 1, so link 1
// is the last and link 4 the first.
TEST(ChainTest, RemoveUnlinksFirstMiddleAndLast)
{
	struct Case {
		int removed;
		std::vector<int> left;
	};
	const Case cases[] = {
		{1, {4, 3, 2}},  // the last
		{4, {3, 2, 1}},  // the first
		{3, {4, 2, 1}},  // in the middle
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.removed);
		Link links[] = {Link(1), Link(2), Link(3), Link(4)};
		Chain<Link> chain;
		for (Link& link : links)
			chain.Add(&link);

		// The ids start at 1 and the array at 0, hence the subtraction: removing id 3 takes
		// links[2].
		chain.Remove(&links[test.removed - 1]);
		EXPECT_EQ(test.left, Walk(chain));
		// The removed link must not keep pointing into the chain it left.
		EXPECT_EQ(nullptr, links[test.removed - 1].fNext);
	}
}

TEST(ChainTest, RemovingAnAbsentLinkChangesNothing)
{
	Chain<Link> chain;
	Link stranger(9);
	chain.Remove(&stranger);
	EXPECT_EQ(nullptr, chain.Next(nullptr));

	Link a(1), b(2);
	chain.Add(&a);
	chain.Add(&b);

	// A link of another chain that points into this one must not be taken
	// for a member.
	stranger.fNext = &a;
	chain.Remove(&stranger);
	EXPECT_EQ((std::vector<int>{2, 1}), Walk(chain));
	// The link is no member, so its own pointer has to stay as it was too.
	EXPECT_EQ(&a, stranger.fNext);
}

TEST(StackTest, GrowsPastSeveralStepsAndPopsInReverse)
{
	Stack<int64_t> stack;
	EXPECT_TRUE(stack.IsEmpty());

	// Three full growth steps and a partly filled fourth, so the contents have to survive several
	// reallocations.
	const int count = 3 * Stack<int64_t>::kGrowth + 5;
	for (int i = 0; i < count; i++)
		ASSERT_STATUS(B_OK, stack.Push(i * 1000));
	EXPECT_EQ(count, stack.CountItems());

	for (int i = count - 1; i >= 0; i--) {
		// Starts at a value that was never pushed, so a Pop that succeeds without storing anything
		// is noticed.
		int64_t value = -1;
		ASSERT_TRUE(stack.Pop(&value));
		EXPECT_EQ(i * 1000, value);
	}
	EXPECT_TRUE(stack.IsEmpty());
}

// Checks the empty case twice: on a stack that never held anything, and on one that was emptied
// again.
TEST(StackTest, PopOfAnEmptyStackLeavesTheValue)
{
	Stack<int> stack;
	int value = 42;
	EXPECT_FALSE(stack.Pop(&value));
	EXPECT_EQ(42, value);

	ASSERT_STATUS(B_OK, stack.Push(7));
	ASSERT_TRUE(stack.Pop(&value));
	EXPECT_FALSE(stack.Pop(&value));
	EXPECT_EQ(7, value);
}

// Switches failing_reallocate() between working and failing. It is a global because the allocator
// is a template argument, a plain function that gets no context from the stack.
bool gFailGrowth = false;

// Returns null without touching the old block when told to fail, just as realloc() does, so the
// stack's old array stays valid.
void* failing_reallocate(void* memory, size_t size)
{
	if (gFailGrowth)
		return nullptr;
	return realloc(memory, size);
}

TEST(StackTest, FailedGrowthKeepsCapacityAndContents)
{
	typedef Stack<int, failing_reallocate> FailingStack;
	FailingStack stack;
	// One growth step filled to the last place: the next Push cannot succeed without more memory.
	const int full = FailingStack::kGrowth;
	for (int i = 0; i < full; i++)
		ASSERT_STATUS(B_OK, stack.Push(i));

	gFailGrowth = true;
	EXPECT_STATUS(B_NO_MEMORY, stack.Push(100));
	// The capacity did not grow, so a second attempt must grow again rather
	// than write behind the array.
	EXPECT_STATUS(B_NO_MEMORY, stack.Push(101));
	EXPECT_EQ(full, stack.CountItems());
	gFailGrowth = false;

	// With memory available again the same stack grows normally; popping 102 and then the old
	// values shows that neither 100 nor 101 was stored.
	ASSERT_STATUS(B_OK, stack.Push(102));
	int value;
	ASSERT_TRUE(stack.Pop(&value));
	EXPECT_EQ(102, value);
	for (int i = full - 1; i >= 0; i--) {
		ASSERT_TRUE(stack.Pop(&value));
		EXPECT_EQ(i, value);
	}
	EXPECT_FALSE(stack.Pop(&value));
}

}  // namespace
