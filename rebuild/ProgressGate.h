// Progress reports at a bounded rate.
//
// The engine reports progress to the windows through queued signals. One report per record or
// per piece written would flood the window's event queue on a large volume (a 100,000-file
// volume queues hundreds of thousands of bar updates, which the window then replays long after
// the engine has finished). A gate lets a value through only when its whole percent is above
// the last one it let through: a bar gets at most 101 reports whatever the volume's size, and
// the values it gets only move forward.
#pragma once

class ProgressGate {
  public:
    // True when `percent` (0 to 100; values outside are clamped) is to be reported.
    bool Pass(double percent) {
        const int whole = !(percent > 0) ? 0 : percent >= 100 ? 100 : int(percent);
        if (whole <= m_last)
            return false;
        m_last = whole;
        ++m_passed;
        return true;
    }

    // True for the first value let through since the gate was made: for the reports that need
    // saying only once (a label shown, a bar switched from busy to a range).
    bool IsFirst() const { return m_passed == 1; }

  private:
    int m_last = -1;
    int m_passed = 0;
};
