// GlobalList: a growable array for the library's process-wide lists
// (ComponentRegistry, StartupInitializers).
//
// Its destructor is trivial on purpose. The library releases each list's storage
// at a fixed point of its unload sequence (see main/win32/Main.cpp); a list whose
// destructor ran at a moment chosen by the order of translation units could
// otherwise be destroyed while a component still removes itself from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The growth of every growable array of the plug-in (GlobalList here, the hook
// engine's table and thread lists, which live in the engine's private heap):
// makes room for one more item, first `initial` items, then twice the
// capacity. reallocate(pointer, bytes) behaves as realloc does (pointer null
// the first time, null result on failure). False, with the array unchanged,
// when the storage cannot grow.
template <typename T, typename Reallocate>
bool GrowForAppend(T*& items, uint32_t count, uint32_t& capacity, uint32_t initial, Reallocate reallocate)
{
    if (count < capacity)
        return true;
    const uint32_t grown = capacity ? capacity * 2 : initial;
    void* storage = reallocate(static_cast<void*>(items), size_t(grown) * sizeof(T));
    if (!storage)
        return false;
    items = static_cast<T*>(storage);
    capacity = grown;
    return true;
}

template <typename T>
struct GlobalList
{
    T*       items    = nullptr;
    uint32_t count    = 0;
    uint32_t capacity = 0;

    T*   begin() const { return items; }
    T*   end() const { return items + count; }
    bool empty() const { return count == 0; }
    T&   operator[](uint32_t i) const { return items[i]; }

    // Appends at the end; throws std::bad_alloc when the storage cannot grow.
    void Append(T value)
    {
        if (!GrowForAppend(items, count, capacity, 4, [](void* p, size_t bytes) { return std::realloc(p, bytes); }))
            throw std::bad_alloc();
        items[count++] = value;
    }

    bool Contains(T value) const
    {
        for (uint32_t i = 0; i < count; i++)
            if (items[i] == value)
                return true;
        return false;
    }

    // Removes the first element equal to value, keeping the order of the others.
    void RemoveFirst(T value)
    {
        for (uint32_t i = 0; i < count; i++)
            if (items[i] == value)
            {
                for (uint32_t j = i + 1; j < count; j++)
                    items[j - 1] = items[j];
                count--;
                return;
            }
    }

    void Release()
    {
        std::free(items);
        items = nullptr;
        count = capacity = 0;
    }
};
