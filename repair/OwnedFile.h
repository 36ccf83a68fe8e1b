#pragma once

#include <utility>

// Owns one open file of a system's kind and closes it, whatever ends its
// scope. Traits gives the kind: the Value that names an open file, none() for
// no file, isOpen(value) and close(value).
template<typename Traits>
class OwnedFile
{
public:
    using Value = typename Traits::Value;

    OwnedFile() = default;
    explicit OwnedFile(Value value)
        : m_value(value)
    {
    }
    OwnedFile(OwnedFile &&other) noexcept
        : m_value(other.release())
    {
    }
    OwnedFile &operator=(OwnedFile &&other) noexcept
    {
        if (this != &other) {
            close();
            m_value = other.release();
        }
        return *this;
    }
    ~OwnedFile() { close(); }
    OwnedFile(const OwnedFile &) = delete;
    OwnedFile &operator=(const OwnedFile &) = delete;

    Value get() const { return m_value; }
    bool isOpen() const { return Traits::isOpen(m_value); }
    Value release() { return std::exchange(m_value, Traits::none()); }

private:
    void close()
    {
        if (isOpen())
            Traits::close(m_value);
        m_value = Traits::none();
    }

    Value m_value = Traits::none();
};
