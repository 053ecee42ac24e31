// GlobalList: a growable array for the library's process-wide lists
// (ComponentRegistry, StartupInitializers).
//
// Its destructor is trivial on purpose. The library releases each list's storage
// at a fixed point of its unload sequence (see main/Main.cpp); a list whose
// destructor ran at a moment chosen by the order of translation units could
// otherwise be destroyed while a component still removes itself from it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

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
        if (count == capacity)
        {
            uint32_t grown = capacity ? capacity * 2 : 4;
            void* p = std::realloc(items, grown * sizeof(T));
            if (!p)
                throw std::bad_alloc();
            items = static_cast<T*>(p);
            capacity = grown;
        }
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
