// The agenda's lenient RFC 3339 reader. Messages are short and fixed so the page sees the
// same text for the same fault.
#include "agenda/agenda.h"
#include "text/ascii.h"
#include "agenda/detail/failure.h"

#include <cctype>

namespace qagenda {

namespace {

constexpr std::string_view msg_invalid = "input contains invalid characters";
constexpr std::string_view msg_short = "premature end of input";
constexpr std::string_view msg_trailing = "trailing input";
constexpr std::string_view msg_range = "input is out of range";

// A cursor over the text. A step that fails leaves m_pos on the character that did not fit, or at
// the end, so done() afterwards tells input that stopped too early from a wrong character. The
// text is viewed, not copied, and must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool done() const { return m_pos >= m_text.size(); }
    // '\0' stands for the end, so comparing with a real character fails there without a bounds
    // check. For the same reason take must not be asked for '\0': at the end it would match and
    // step past the text.
    char peek() const { return done() ? '\0' : m_text[m_pos]; }
    void skip_blanks() {
        while (!done() && m_text[m_pos] == ' ') ++m_pos;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++m_pos;
        return true;
    }
    // Exactly `count` digits; nullopt with the failure in `fault`.
    std::optional<int> digits(int count, std::string_view& fault) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (done()) {
                fault = msg_short;
                return std::nullopt;
            }
            char c = m_text[m_pos];
            // isdigit is undefined for negative values, which bytes above 127 become where char is
            // signed, hence the cast.
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                fault = msg_invalid;
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }
    // The separator: a fault text when the expected character is not there.
    std::string_view expect(char) const { return done() ? msg_short : msg_invalid; }
    // Only the text's side is lowered, so the word must be given in lower case. On a mismatch the
    // position stays put.
    bool take_word_ci(std::string_view word) {
        if (m_text.size() - m_pos < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (qtext::ascii_lower(m_text[m_pos + i]) != word[i]) return false;
        m_pos += word.size();
        return true;
    }
    // A fraction's digits: the first nine count, the rest are read and dropped.
    std::optional<std::int64_t> fraction_nanos() {
        std::int64_t nanos = 0;
        int n = 0;
        while (!done() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            // Stopping at nine digits keeps the value below one second and keeps a long fraction
            // from overflowing.
            if (n < 9) nanos = nanos * 10 + (m_text[m_pos] - '0');
            ++n;
            ++m_pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: "5" leaves n at 1, and eight more factors of
        // ten give 500000000.
        for (; n < 9; ++n) nanos *= 10;
        return nanos;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

using detail::fail;

} // namespace

// Reads strictly left to right and stops at the first fault, so a wrong character later in the
// text wins over an impossible date: "2026-13-01T10:00Z" fails on the Z where a colon is due, not
// on month 13.
qrt::Expected<WallTime, std::string> parse_date_time(std::string_view text) {
    using namespace std::chrono;
    Reader r(text);
    std::string_view fault;
    auto year = r.digits(4, fault);
    if (!year) return fail(fault);
    if (!r.take('-')) return fail(r.expect('-'));
    auto month = r.digits(2, fault);
    if (!month) return fail(fault);
    if (!r.take('-')) return fail(r.expect('-'));
    auto day = r.digits(2, fault);
    if (!day) return fail(fault);

    // "T", "t" or a blank, with blanks around it.
    bool separated = r.peek() == ' ';
    // The blank has to be noted before it is skipped, because blanks alone are enough to separate
    // date and time.
    r.skip_blanks();
    if (r.take('T') || r.take('t')) separated = true;
    if (!separated) return fail(r.expect('T'));
    r.skip_blanks();

    auto hour = r.digits(2, fault);
    if (!hour) return fail(fault);
    if (!r.take(':')) return fail(r.expect(':'));
    auto minute = r.digits(2, fault);
    if (!minute) return fail(fault);
    if (!r.take(':')) return fail(r.expect(':'));
    auto second = r.digits(2, fault);
    if (!second) return fail(fault);
    std::int64_t nanos = 0;
    if (r.take('.')) {
        auto f = r.fraction_nanos();
        if (!f) return fail(r.done() ? msg_short : msg_invalid);
        nanos = *f;
    }
    r.skip_blanks();

    int offset_minutes = 0;
    if (r.take('Z') || r.take('z') || r.take_word_ci("utc")) {
    } else if (r.peek() == '+' || r.peek() == '-') {
        bool negative = r.peek() == '-';
        r.take(r.peek());
        auto oh = r.digits(2, fault);
        if (!oh) return fail(fault);
        if (!r.take(':')) return fail(r.expect(':'));
        auto om = r.digits(2, fault);
        if (!om) return fail(fault);
        // Checked while reading, so an offset of "+24:00" is out of range even when more text
        // follows it.
        if (*oh > 23 || *om > 59) return fail(msg_range);
        offset_minutes = (*oh * 60 + *om) * (negative ? -1 : 1);
    } else {
        return fail(r.done() ? msg_short : msg_invalid);
    }
    r.skip_blanks();
    if (!r.done()) return fail(msg_trailing);

    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (60) is read as the first second of the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return fail(msg_range);
    auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
    // Local time is ahead of UTC by the offset, so it is subtracted: 10:00 at +07:00 becomes
    // 03:00, and 10:00 at -01:30 becomes 11:30.
    return WallTime(local - minutes(offset_minutes));
}

} // namespace qagenda
