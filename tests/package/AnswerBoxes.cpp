// A Qt plugin that answers the message boxes of a program it is loaded into,
// so that an installed zeved, started with files on its command line, can be
// checked without a person at the screen:
//
//   QT_PLUGIN_PATH=<folder holding generic/> QT_QPA_GENERIC_PLUGINS=zevedanswerboxes zeved a.nylg b.tmp
//
// Each box is printed to stdout as "box: <title>: <text>". A confirmation is
// answered Yes; any other box is closed with its default button and ends the
// program, as it is the last word of a command-line run.

#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

class Answerer : public QObject
{
public:
    Answerer()
    {
        // The boxes are modal and run their own event loops; a timer reaches into them.
        auto *poll = new QTimer(this);
        poll->setInterval(20);
        connect(poll, &QTimer::timeout, this, &Answerer::answerOpenBox);
        poll->start();
    }

private:
    void answerOpenBox()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        const QString text = box->text().replace(u"\r\n"_s, u" "_s).replace(u'\n', u' ');
        std::fputs(qPrintable(u"box: "_s + box->windowTitle() + u": "_s + text + u'\n'), stdout);
        std::fflush(stdout);
        if (QAbstractButton *yes = box->button(QMessageBox::Yes)) {
            yes->click();
            return;
        }
        QAbstractButton *close = box->defaultButton();
        if (!close)
            close = box->buttons().value(0);
        if (close)
            close->click();
        QTimer::singleShot(0, qApp, [] { QApplication::closeAllWindows(); });
    }
};

} // namespace

class AnswerBoxes : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "AnswerBoxes.json")

public:
    QObject *create(const QString &, const QString &) override { return new Answerer; }
};

#include "AnswerBoxes.moc"
