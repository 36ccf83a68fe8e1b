#include "ProgressWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QProgressDialog>

namespace {

std::chrono::milliseconds g_defaultDelay{1000};

// Progress values are ints; byte counts of huge logs are scaled to fit.
constexpr int Scale = 10000;

class UncancellableProgressDialog : public QProgressDialog
{
public:
    using QProgressDialog::QProgressDialog;

    void reject() override {}

protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
    void keyPressEvent(QKeyEvent *event) override { event->accept(); }
};

} // namespace

ProgressWindow::ProgressWindow(QWidget *parent, Describe describe, qint64 total,
                               std::chrono::milliseconds delay)
    : m_parent(parent)
    , m_describe(std::move(describe))
    , m_total(total)
    , m_delay(delay)
{
    m_clock.start();
}

ProgressWindow::~ProgressWindow()
{
    delete m_dialog;
}

std::chrono::milliseconds ProgressWindow::defaultDelay()
{
    return g_defaultDelay;
}

void ProgressWindow::setDefaultDelay(std::chrono::milliseconds delay)
{
    g_defaultDelay = delay;
}

void ProgressWindow::setProgress(qint64 done)
{
    setProgress(done, m_total);
}

void ProgressWindow::setProgress(qint64 done, qint64 total)
{
    m_done = done;
    m_total = total;
    showIfDue();
    update();
}

void ProgressWindow::showIfDue()
{
    if (m_dialog || m_clock.elapsed() < m_delay.count())
        return;
    auto *dialog = new UncancellableProgressDialog(m_parent);
    dialog->setWindowTitle(QApplication::applicationDisplayName());
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setCancelButton(nullptr);
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    dialog->setMinimumDuration(0);
    dialog->setRange(0, Scale);
    dialog->show();
    m_dialog = dialog;
    m_sinceRepaint.invalidate();
}

void ProgressWindow::update()
{
    if (!m_dialog)
        return;
    // Repainting more often than the eye can follow would slow the work down.
    if (m_sinceRepaint.isValid() && m_sinceRepaint.elapsed() < 50 && m_done < m_total)
        return;
    m_sinceRepaint.start();
    m_dialog->setLabelText(m_describe(m_done, m_total));
    if (m_total < 0) {
        // Waiting, for as long as is not known: a bar that moves without end.
        m_dialog->setRange(0, 0);
        m_dialog->setValue(0);
    } else {
        m_dialog->setRange(0, Scale);
        m_dialog->setValue(m_total > 0 ? static_cast<int>(m_done * Scale / m_total) : Scale);
    }
    // The dialog is modal, so input to the window behind it is refused here
    // while paint events and the dialog's own events are handled.
    QApplication::processEvents();
}
