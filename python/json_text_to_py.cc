#include "json_text_to_py.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "util/json_scan.h"
#include "util/per_thread.h"

namespace nimbrook::python {

namespace {

// The str of UTF-8 text in which a lone surrogate may stand in its
// three-byte form (util::LoneSurrogates::Keep): that code point, as Python's
// json module reads the escape. Well-formed UTF-8 decodes as ever.
PyObject* str_of(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
}

// Builds the Python value from the events of util::walk_json. Containers
// under construction hold their finished children; a failure drops them all.
class PyBuilder {
 public:
  struct Frame {
    bool object = false;
    bool in_order = true;  // objects: keys so far strictly ascending
    std::vector<PyObject*> items;  // owned
    // Objects: the key of each item, in the text or in decoded_keys_.
    std::vector<std::string_view> keys;
  };
  // The frame stack and the key order, kept between builds so that their
  // storage is allocated once per thread rather than once per value. A build
  // leaves every frame empty: no reference outlives it.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<std::size_t> order;
  };

  PyBuilder(KeyCache& keys, Scratch& scratch)
      : keys_(keys), frames_(scratch.frames), order_(scratch.order) {}
  ~PyBuilder() {
    for (Frame& frame : frames_) release(frame);
    Py_XDECREF(root_);
  }
  PyBuilder(const PyBuilder&) = delete;
  PyBuilder& operator=(const PyBuilder&) = delete;

  PyObject* take_root() { return std::exchange(root_, nullptr); }

  bool null() { return add(Py_NewRef(Py_None)); }
  bool boolean(bool v) { return add(PyBool_FromLong(v ? 1 : 0)); }
  bool number(const util::JsonNumberToken& n) {
    switch (n.kind) {
      case util::JsonNumberToken::Kind::Unsigned:
        if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return add(PyLong_FromUnsignedLongLong(n.u));
        return add(PyFloat_FromDouble(static_cast<double>(n.u)));
      case util::JsonNumberToken::Kind::Signed: return add(PyLong_FromLongLong(n.i));
      case util::JsonNumberToken::Kind::Float: return add(PyFloat_FromDouble(n.f));
    }
    return false;
  }
  bool string(const util::JsonStringToken& s) {
    if (!s.has_escapes) return add(str_of(s.raw));
    return add(str_of(util::decode_json_string(s, util::LoneSurrogates::Keep)));
  }
  bool begin_object() { return open(true); }
  bool key(const util::JsonStringToken& k) {
    Frame& frame = top();
    if (!k.has_escapes) {
      frame.keys.push_back(k.raw);
    } else {
      // A lone surrogate stays itself, so that keys differing there stay
      // apart (and order by code point, as the three-byte form does).
      decoded_keys_.push_back(util::decode_json_string(k, util::LoneSurrogates::Keep));
      frame.keys.push_back(decoded_keys_.back());
    }
    if (frame.keys.size() > 1 && !(frame.keys[frame.keys.size() - 2] < frame.keys.back())) {
      frame.in_order = false;
    }
    return true;
  }
  bool end_object() {
    Frame& frame = top();
    // The members go in in ascending byte order of their keys; a repeated
    // key comes right after its earlier members and replaces their value.
    if (frame.in_order) {
      order_.resize(frame.items.size());
      for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    } else {
      util::order_members_by_key(
          frame.items.size(), [&frame](std::size_t i) { return frame.keys[i]; }, order_);
    }
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr;
    for (std::size_t i = 0; ok && i < order_.size(); ++i) {
      PyObject* key = keys_.get(frame.keys[order_[i]]);
      ok = key != nullptr && PyDict_SetItem(dict, key, frame.items[order_[i]]) == 0;
      Py_XDECREF(key);
    }
    if (!ok) Py_XDECREF(dict);
    return close(ok ? dict : nullptr);
  }
  bool begin_array() { return open(false); }
  bool end_array() {
    Frame& frame = top();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(frame.items.size()));
    if (list != nullptr) {
      for (std::size_t i = 0; i < frame.items.size(); ++i) {
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), frame.items[i]);  // steals
      }
      frame.items.clear();
    }
    return close(list);
  }

 private:
  Frame& top() { return frames_[depth_ - 1]; }

  static void release(Frame& frame) {
    for (PyObject* item : frame.items) Py_DECREF(item);
    frame.items.clear();
    frame.keys.clear();
  }

  bool open(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.object = object;
    frame.in_order = true;
    return true;
  }
  // Ends the innermost container with its value (nullptr: failed).
  bool close(PyObject* value) {
    release(top());
    --depth_;
    return add(value);
  }
  // Takes `value` (a new reference, or nullptr after a failure) as the next
  // value of the innermost container, or as the root.
  bool add(PyObject* value) {
    if (value == nullptr) return false;
    if (depth_ == 0) {
      root_ = value;
      return true;
    }
    top().items.push_back(value);
    return true;
  }

  KeyCache& keys_;
  std::vector<Frame>& frames_;  // frames_[0, depth_) are open
  std::size_t depth_ = 0;
  std::vector<std::size_t>& order_;
  std::deque<std::string> decoded_keys_;  // keys with escapes; stable addresses
  PyObject* root_ = nullptr;
};

}  // namespace

KeyCache::~KeyCache() {
  if (!slots_) return;
  for (std::size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].object);
}

PyObject* KeyCache::get(std::string_view key) {
  if (!enabled_ || key.size() > kMaxKeyBytes) return str_of(key);
  if (!slots_) slots_ = std::make_unique<Entry[]>(kSlots);
  Entry& entry = slots_[std::hash<std::string_view>{}(key) % kSlots];
  if (entry.object == nullptr || entry.text != key) {
    PyObject* made = str_of(key);
    if (made == nullptr) return nullptr;
    Py_XDECREF(entry.object);
    entry.object = made;
    entry.text.assign(key);
  }
  return Py_NewRef(entry.object);
}

PyObject* json_text_to_py(std::string_view text, KeyCache& keys) {
  // One scratch per thread serves every build, except a build nested in
  // another (a collection run while making an object may run a finalizer
  // that converts a result of its own), which takes a fresh one.
  PyBuilder::Scratch& shared = util::PerThread<PyBuilder::Scratch>::get();
  thread_local bool shared_busy = false;
  PyBuilder::Scratch fresh;
  const bool use_shared = !shared_busy;
  PyBuilder::Scratch& scratch = use_shared ? shared : fresh;
  if (use_shared) shared_busy = true;
  struct Release {
    bool active;
    ~Release() {
      if (active) shared_busy = false;
    }
  } release{use_shared};
  PyBuilder builder(keys, scratch);
  if (util::walk_json(text, builder, util::JsonBounds::Grammar)) return builder.take_root();
  // Declined, or a Python object could not be made: the caller's full path
  // decides (and raises, if the failure was Python's).
  PyErr_Clear();
  return nullptr;
}

}  // namespace nimbrook::python
