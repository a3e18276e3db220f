// An intrusive singly linked list.
//
// The element type carries its own `fNext` link (make Chain<T> a friend when
// the link is private).  The chain owns none of its elements, and has no lock
// of its own: its owner guards it (the volume's query lock, a tree's iterator
// lock, an inode's small-data lock).  An element is in at most one chain.
#pragma once

template<typename T>
class Chain {
public:
	Chain() : fFirst(nullptr) {}

	Chain(const Chain&) = delete;
	Chain& operator=(const Chain&) = delete;

	// Pushes `link` at the front.
	void Add(T* link)
	{
		link->fNext = fFirst;
		fFirst = link;
	}

	// Unlinks `link`; a link that is not in the chain leaves it unchanged.
	void Remove(T* link)
	{
		T* previous = nullptr;
		for (T* entry = fFirst; entry != nullptr; entry = entry->fNext) {
			if (entry == link) {
				if (previous != nullptr)
					previous->fNext = link->fNext;
				else
					fFirst = link->fNext;
				link->fNext = nullptr;
				return;
			}
			previous = entry;
		}
	}

	// The first element when `last` is null, else the one after `last`.
	T* Next(T* last) const
	{
		if (last == nullptr)
			return fFirst;
		return last->fNext;
	}

private:
	T* fFirst;
};
