#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ui {

// An open window asked for again: shown if hidden, restored if minimised,
// then raised and given the keyboard.
void bring_to_front(QWidget& window);

// A new window placed where the state file last saw one of its kind ("WxH+X+Y");
// a missing or unreadable placement leaves it where it stands.
void place_as_saved(QWidget& window, const std::optional<std::string>& saved);

// One window per key, in opening order: a key's window is found while it is
// open, and its entry leaves when the window is destroyed.
template <class Window>
class WindowsByKey {
  public:
    using Entry = std::pair<std::string, QPointer<Window>>;

    // The window open for key, or none.
    Window* find(const std::string& key) const {
        for (const auto& [k, open] : entries)
            if (k == key && open) return open.data();
        return nullptr;
    }

    // Keeps window under key until it is destroyed; context is the owner of
    // this registry, so the entry's removal never outlives it.
    void keep(const std::string& key, Window* window, QObject* context) {
        entries.emplace_back(key, window);
        QObject::connect(window, &QObject::destroyed, context, [this](QObject* gone) {
            std::erase_if(entries,
                          [gone](const Entry& e) { return e.second.isNull() || e.second.data() == gone; });
        });
    }

    // Every entry, leaving the registry empty (the owner destroys the windows).
    std::vector<Entry> take() { return std::exchange(entries, {}); }

    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    typename std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries.end(); }

  private:
    std::vector<Entry> entries;
};

}  // namespace ui
