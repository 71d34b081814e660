// Breaks held while the image is changed under its journal (the commit, the recovery): a
// Ctrl-C or a termination that comes meanwhile takes effect once the hold is released, so
// that the image is never left half put back by the program's own ending. A closed console
// or a kill is left to the journal.
#pragma once

namespace kedro {

class BreakHold {
public:
    virtual ~BreakHold() = default;
    virtual void hold() = 0;
    // What came while held takes effect now, as it would have then.
    virtual void release() = 0;
};

// Holds for as long as it lives.
class HeldBreaks {
public:
    explicit HeldBreaks(BreakHold& breaks) : breaks_(breaks) { breaks_.hold(); }
    ~HeldBreaks() { breaks_.release(); }
    HeldBreaks(const HeldBreaks&) = delete;
    HeldBreaks& operator=(const HeldBreaks&) = delete;

private:
    BreakHold& breaks_;
};

}  // namespace kedro
