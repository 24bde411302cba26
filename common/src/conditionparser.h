#ifndef WYN_CONDITIONPARSER_H
#define WYN_CONDITIONPARSER_H

// The condition language of the object model's searches: comparisons of members
// with {values} or other members, joined by AND and OR, grouped by parentheses.
// start() rewrites a condition into the normalised form, items separated by single
// spaces and each comparison written left|$|operator|$|right.

#include <QChar>
#include <QString>

#include <exception>

class CParserException : public std::exception
{
public:
    explicit CParserException(const QString& message);
    const char* what() const noexcept override;
    QString message() const { return m_message; }

private:
    QString m_message;
    QByteArray m_what;
};

class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString& condition);
    virtual ~CConditionParser();

    // The normalised condition, or a null QString (after printing why) when malformed.
    QString start();

    QChar readNext();
    QChar lookAhead(int k) const;
    QChar current() const;

    // Grammar productions: true when the construct was consumed.
    bool SPACE();
    bool LPARENTHSES();
    bool RPARENTHSES();
    bool ident();
    bool lhs();
    bool LT();
    bool GT();
    bool EQ();
    bool LTE();
    bool GTE();
    bool NEQ();
    bool LIKE();
    bool operatar();
    bool LFLOWERB();
    bool RFLOWERB();
    bool value();
    bool rhs();
    bool condition();
    bool stringOperator();

private:
    [[noreturn]] void raise(const char* text) const;

    int m_position;
    int m_depth;
    QString m_output;
    QString m_input;
};

#endif
