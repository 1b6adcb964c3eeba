#include "python/id_lists.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "tokenizer/worker_thread.hpp"

namespace py = pybind11;
using skeinwork::tokenize::FlatIds;

namespace skeinwork::python {
namespace {

// Holds the cyclic garbage collector off while id lists are built: lists of
// ints cannot form cycles, and each few hundred new lists would otherwise set
// off a collection that walks every young list and its ids.
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable();
#endif
    }
    ~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (was_enabled_) PyGC_Enable();
#endif
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_ = 0;
};

// The Python int of a token id. Ints of ids below kCachedIds are made once
// per process and shared (ints are immutable), so a list of ids costs a
// reference per id instead of a new object; making that object was most of
// the time encode_batch spent beyond encoding. The slots are only ever set
// (with the interpreter lock held), never cleared or moved, so list-filling
// workers may read them without the lock; builds without that lock make
// every int.
constexpr std::uint32_t kCachedIds = 1u << 20;

#ifndef Py_GIL_DISABLED
std::atomic<PyObject*>* id_slots() {
    // Zeroed pages: a vocabulary of 50k ids touches 400 KB of the 8 MB.
    static auto* slots = static_cast<std::atomic<PyObject*>*>(std::calloc(kCachedIds, sizeof(std::atomic<PyObject*>)));
    return slots;
}
#endif

}  // namespace

PyObject* id_object(std::uint32_t id) {
#ifdef Py_GIL_DISABLED
    return PyLong_FromUnsignedLong(id);
#else
    std::atomic<PyObject*>* slots = id_slots();
    if (id >= kCachedIds || slots == nullptr) return PyLong_FromUnsignedLong(id);
    PyObject* value = slots[id].load(std::memory_order_relaxed);
    if (value == nullptr) {
        value = PyLong_FromUnsignedLong(id);
        if (value == nullptr) return nullptr;
        slots[id].store(value, std::memory_order_relaxed);
    }
    Py_INCREF(value);
    return value;
#endif
}

py::list id_list(std::span<const std::uint32_t> ids) {
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* value = id_object(ids[i]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return out;
}

// Ids per thread below which filling lists is not worth a thread, and the
// ids of a run of rows the fill threads take at a time.
constexpr std::size_t kFillIdsPerThread = 1 << 18;
constexpr std::uint64_t kFillRunIds = 1 << 16;

// One list per text. For large batches the lists are made empty-handed with
// the lock held and filled by one or more threads without it, which start on
// the first lists while the rest are being made: a worker writes the shared
// int of each id into the items and counts the references it handed out, and
// the counts are added to the ints once the lock is back.
// Counting into a small array is cheaper than touching every int, even on one
// thread. The lists are hidden from the collector while they hold gaps.
py::list id_lists(const FlatIds& flat, std::uint64_t num_threads, std::size_t vocab_size) {
    CollectorPause pause;
    const std::size_t rows = flat.offsets.size() - 1;
    const auto row_ids = [&flat](std::size_t i) {
        return std::span<const std::uint32_t>(flat.ids).subspan(
            static_cast<std::size_t>(flat.offsets[i]), static_cast<std::size_t>(flat.offsets[i + 1] - flat.offsets[i]));
    };
    py::list out(rows);
#ifndef Py_GIL_DISABLED
    if (num_threads == 0) num_threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = static_cast<std::size_t>(
        std::min<std::uint64_t>(num_threads, std::max<std::size_t>(1, flat.ids.size() / kFillIdsPerThread)));
    std::atomic<PyObject*>* slots = id_slots();
    const std::size_t known = std::min<std::size_t>(vocab_size, kCachedIds);
    // Making the ints of the whole vocabulary once per process pays off only
    // for a batch with at least as many ids.
    if (flat.ids.size() >= std::max(kFillIdsPerThread, known) && slots != nullptr) {
        for (std::size_t id = 0; id < known; ++id) {
            if (slots[id].load(std::memory_order_relaxed) != nullptr) continue;
            PyObject* value = PyLong_FromUnsignedLong(static_cast<unsigned long>(id));
            if (value == nullptr) throw py::error_already_set();
            slots[id].store(value, std::memory_order_relaxed);
        }
        // Runs of rows of about kFillRunIds ids, taken in turn by the fill
        // threads.
        std::vector<std::size_t> bounds{0};
        for (std::size_t i = 0; i < rows; ++i) {
            if (static_cast<std::uint64_t>(flat.offsets[i + 1] - flat.offsets[bounds.back()]) >= kFillRunIds) {
                bounds.push_back(i + 1);
            }
        }
        if (bounds.back() != rows) bounds.push_back(rows);
        std::vector<PyObject*> lists(rows, nullptr);
        // References handed out per id, and whether a row met an id outside the table.
        std::vector<std::vector<std::uint64_t>> handed(workers, std::vector<std::uint64_t>(known, 0));
        std::vector<unsigned char> gaps(rows, 0);
        // Rows whose list and item storage exist; the fill threads start on
        // them while this thread, holding the lock, makes the rest.
        std::atomic<std::size_t> made{0};
        std::atomic<bool> abandoned{false};
        std::atomic<std::size_t> next_run{0};
        const auto fill = [&](std::size_t w) {
            std::uint64_t* count = handed[w].data();
            for (std::size_t run = next_run++; run + 1 < bounds.size(); run = next_run++) {
                while (made.load(std::memory_order_acquire) < bounds[run + 1]) {
                    if (abandoned.load(std::memory_order_relaxed)) return;
                    std::this_thread::yield();
                }
                for (std::size_t i = bounds[run]; i < bounds[run + 1]; ++i) {
                    PyObject** items = reinterpret_cast<PyListObject*>(lists[i])->ob_item;
                    const auto ids = row_ids(i);
                    for (std::size_t j = 0; j < ids.size(); ++j) {
                        const std::uint32_t id = ids[j];
                        if (id < known) {
                            items[j] = slots[id].load(std::memory_order_relaxed);
                            ++count[id];
                        } else {
                            gaps[i] = 1;
                        }
                    }
                }
            }
        };
        {
            std::vector<skeinwork::tokenize::WorkerThread> pool;
            pool.reserve(workers - 1);
            // Declared after the pool, so it is let go first: a failure below
            // stops the threads before they are joined.
            struct Abandon {
                std::atomic<bool>& flag;
                ~Abandon() { flag.store(true); }
            } abandon_on_exit{abandoned};
            try {
                for (std::size_t w = 1; w < workers; ++w) pool.emplace_back([&fill, w] { fill(w); }, w);
            } catch (const std::system_error&) {
                // Fewer threads fill the same lists.
            }
            // Each list gets item storage of its final length that is not
            // zeroed (every item is written) and keeps length 0 until it is
            // full, so freeing it on an error reads none of its items.
            for (std::size_t i = 0; i < rows; ++i) {
                PyObject* list = PyList_New(0);
                if (list == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), list);
                PyObject_GC_UnTrack(list);
                lists[i] = list;
                const std::size_t length = row_ids(i).size();
                if (length != 0) {
                    auto* items = static_cast<PyObject**>(PyMem_Malloc(length * sizeof(PyObject*)));
                    if (items == nullptr) throw std::bad_alloc();
                    auto* body = reinterpret_cast<PyListObject*>(list);
                    body->ob_item = items;
                    body->allocated = static_cast<Py_ssize_t>(length);
                }
                if ((i & 63) == 63) made.store(i + 1, std::memory_order_release);
            }
            made.store(rows, std::memory_order_release);
            py::gil_scoped_release release;
            // This thread takes every run left, so a thread that did not
            // start leaves nothing undone.
            fill(0);
            for (auto& t : pool) t.join();
        }
        // Ids past the table get ints of their own, made before any counted
        // reference is handed out: on a failure the ints made so far are given
        // back, and the unfinished lists (length 0) hold no reference yet.
        const auto release_big_ints = [&](std::size_t last_row, std::size_t end_in_last) {
            for (std::size_t i = 0; i <= last_row; ++i) {
                if (!gaps[i]) continue;
                PyObject** items = reinterpret_cast<PyListObject*>(lists[i])->ob_item;
                const auto ids = row_ids(i);
                const std::size_t end = i == last_row ? end_in_last : ids.size();
                for (std::size_t j = 0; j < end; ++j) {
                    if (ids[j] >= known) Py_DECREF(items[j]);
                }
            }
        };
        for (std::size_t i = 0; i < rows; ++i) {
            if (!gaps[i]) continue;
            PyObject** items = reinterpret_cast<PyListObject*>(lists[i])->ob_item;
            const auto ids = row_ids(i);
            for (std::size_t j = 0; j < ids.size(); ++j) {
                if (ids[j] < known) continue;
                items[j] = id_object(ids[j]);
                if (items[j] == nullptr) {
                    release_big_ints(i, j);
                    throw py::error_already_set();
                }
            }
        }
        for (std::size_t id = 0; id < known; ++id) {
            std::uint64_t total = 0;
            for (const auto& count : handed) total += count[id];
            if (total == 0) continue;
            PyObject* value = slots[id].load(std::memory_order_relaxed);
#if PY_VERSION_HEX >= 0x030900A4
            // Leaves the interpreter's immortal ints as they are.
            Py_SET_REFCNT(value, Py_REFCNT(value) + static_cast<Py_ssize_t>(total));
#else
            Py_REFCNT(value) += static_cast<Py_ssize_t>(total);
#endif
        }
        for (std::size_t i = 0; i < rows; ++i) {
            reinterpret_cast<PyVarObject*>(lists[i])->ob_size = static_cast<Py_ssize_t>(row_ids(i).size());
            PyObject_GC_Track(lists[i]);
        }
        return out;
    }
#else
    (void)num_threads;
    (void)vocab_size;
#endif
    for (std::size_t i = 0; i < rows; ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), id_list(row_ids(i)).release().ptr());
    }
    return out;
}

}  // namespace skeinwork::python
