#ifndef GUARDEDTEXT_H
#define GUARDEDTEXT_H

#include <QString>

#include <mutex>

// One text that the threads of a process set and read: what a part last met
// (a refused value, an unusable file), kept for the caller that reports it.
class CGuardedText
{
public:
    void set(const QString& text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text = text;
    }
    QString get() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text;
    }
    // The text, which is cleared: each one is reported once.
    QString take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        QString text;
        text.swap(m_text);
        return text;
    }

private:
    mutable std::mutex m_mutex;
    QString m_text;
};

#endif // GUARDEDTEXT_H
