#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "BenchDisplay.h"
#include "BinaryData.h"
#include "app/MainComponent.h"
#include "app/PanelSettings.h"
#include "settings/AppSettings.h"
#include "support/MessageLoop.h"
#include "support/ui/MainWindowUp.h"

// What the user waits for when switching pages: a tab clicked, or a page's info button, and the
// window painted once at its size, as the next frame paints it. The main window's content runs
// over the processor core with the simulated rig, the controller ready and its settings fetched
// (the pages as the user sees them). It is a window on the display, so that the pictures come and
// go as the page is shown and hidden, and is painted into an image, as its peer would paint it.
// BM_PageSwitch_Tab switches back and forth, as a user going between pages does; the first
// switches to a page draw its background from its shapes, which BM_PageSwitch_TabFirstVisits
// times on a new window each time. Each case has its floor in the same run: the same switch made
// of the framework's own parts, a page per tab showing the same background picture, or the same
// help picture, decoded once when built, as a plain program would hold them.
// Argument 0: the tab (0 output, 1 input, 2 tuner, 3 settings); argument 1: the window's scale.

namespace
{
    constexpr int kContentWidth = 440, kContentHeight = 822, kPageTop = 75, kPageHeight = 747;

    /** Paints the window's content into `frame` as its peer would. */
    void paintFrame (juce::Component& content, juce::Image& frame)
    {
        juce::Graphics g (frame);
        content.paintEntireComponent (g, true);
    }

    juce::Image frameFor (juce::Component& content)
    {
        return juce::Image (juce::Image::ARGB, content.getWidth(), content.getHeight(), true);
    }

    /** The main window's content, as the window holds it, with the rig ready. */
    class ReadyWindow
    {
    public:
        explicit ReadyWindow (float scale)
        {
            // The program's splash has listed the system's typefaces before any page shows; a
            // two-line box's line break, which the embedded typefaces lack, would list them here.
            benchmark::DoNotOptimize (juce::Font().getTypefacePtr());
            AppSettings::userSettingsOf (&rig.context())
                ->setValue ("lastCheckForUpdateTime", juce::String::toHexString (rig.clock().now()));
            main = std::make_unique<MainComponent> (&rig.context());
            rig.host().addAndMakeVisible (*main);

            // As in the window, which has a size of its own before it takes the content's: the
            // pages scale their children when the main component's size changes.
            rig.host().setSize (1, 1);
            rig.setScale (scale);
            rig.host().addToDesktop (0);
            rig.host().setVisible (true);
        }

        ~ReadyWindow()
        {
            rig.host().removeFromDesktop();
            main.reset();
        }

        /** The link up, the patches in step and the settings read back, as after start-up. */
        bool ready()
        {
            if (! kvtest::bringMainWindowUp (rig, *main))
                return false;

            rig.sendToDevices();
            rig.pump();
            kvtest::dispatchPending();
            return main->getConnectionStatus() == eConnectionReady;
        }

        void showTab (int tab)
        {
            auto& button = main->getTab (tab);
            button.setToggleState (true, juce::dontSendNotification);
            main->buttonClicked (&button);
        }

        kvtest::PageRig rig;
        std::unique_ptr<MainComponent> main;
    };

    /** The floor's window: four pages of one picture each, decoded once, each page buffered to
        an image as ours are. */
    class BareWindow : public juce::Component
    {
    public:
        explicit BareWindow (float scale)
        {
            const std::pair<const char*, int> sources[] = {
                { BinaryData::OutputBackground_svg, BinaryData::OutputBackground_svgSize },
                { BinaryData::InputBackground_svg, BinaryData::InputBackground_svgSize },
                { BinaryData::TunerBackground_svg, BinaryData::TunerBackground_svgSize },
                { BinaryData::SettingsBackgroundOriginal_svg, BinaryData::SettingsBackgroundOriginal_svgSize },
            };

            for (const auto& [data, size] : sources)
            {
                auto* page = pages.add (new juce::Component());
                page->setBufferedToImage (true);
                auto* picture = pictures.add (juce::Drawable::createFromImageData (data, static_cast<size_t> (size)));
                page->addAndMakeVisible (*picture);
                addChildComponent (*page);
            }

            help = juce::Drawable::createFromImageData (BinaryData::HelpSettingsButtons_svg,
                                                        static_cast<size_t> (BinaryData::HelpSettingsButtons_svgSize));
            pages.getLast()->addChildComponent (*help);

            setSize (juce::roundToInt (kContentWidth * scale), juce::roundToInt (kContentHeight * scale));

            for (auto* page : pages)
                page->setBounds (0, juce::roundToInt (kPageTop * scale), getWidth(), juce::roundToInt (kPageHeight * scale));

            const auto pageArea = pages.getFirst()->getLocalBounds().toFloat();

            for (auto* picture : pictures)
                picture->setTransformToFit (pageArea, juce::RectanglePlacement::stretchToFit);

            help->setTransformToFit (pageArea, juce::RectanglePlacement::stretchToFit);
            addToDesktop (0);
            setVisible (true);
        }

        ~BareWindow() override
        {
            removeFromDesktop();
        }

        void showTab (int tab)
        {
            for (int i = 0; i < pages.size(); ++i)
                pages[i]->setVisible (i == tab);
        }

        juce::OwnedArray<juce::Component> pages;
        juce::OwnedArray<juce::Drawable> pictures;
        std::unique_ptr<juce::Drawable> help;
    };

    float scaleArg (benchmark::State& state)     { return static_cast<float> (state.range (1)); }
    int tabArg (benchmark::State& state)         { return static_cast<int> (state.range (0)); }
    int previousTab (int tab)                   { return (tab + 3) % 4; }

    juce::Button* childButton (juce::Component& page, const juce::String& name)
    {
        for (auto* child : page.getChildren())
            if (child->getName() == name)
                return dynamic_cast<juce::Button*> (child);

        return nullptr;
    }

    /** The settings page's help picture, the largest of the help pages. */
    juce::Component* settingsHelp (PanelSettings& page)
    {
        return page.getChildComponent (page.getNumChildComponents() - 2);
    }

    /** The display made ready for windows, or the case skipped. */
    bool hasDisplay (benchmark::State& state)
    {
        if (kvbench::prepareDisplayForWindows())
            return true;

        state.SkipWithError ("no X display (DISPLAY is not set)");
        return false;
    }

    /** The main window with the rig ready, or null with the case skipped. */
    std::unique_ptr<ReadyWindow> readyWindow (benchmark::State& state)
    {
        auto window = std::make_unique<ReadyWindow> (scaleArg (state));

        if (window->ready())
            return window;

        state.SkipWithError ("the simulated rig did not come up");
        return {};
    }

    /** Each iteration: `hide` and a frame, untimed, then `show` and the frame it needs. */
    template <typename Hide, typename Show>
    void timeShowing (benchmark::State& state, juce::Component& content, Hide&& hide, Show&& show)
    {
        auto frame = frameFor (content);

        for (auto _ : state)
        {
            state.PauseTiming();
            hide();
            paintFrame (content, frame);
            state.ResumeTiming();

            show();
            paintFrame (content, frame);
        }
    }
}

static void BM_PageSwitch_Tab (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto window = hasDisplay (state) ? readyWindow (state) : nullptr;

    if (window == nullptr)
        return;

    const auto tab = tabArg (state);
    timeShowing (state, window->rig.host(), [&] { window->showTab (previousTab (tab)); }, [&] { window->showTab (tab); });
}
BENCHMARK (BM_PageSwitch_Tab)->ArgsProduct ({ { 0, 1, 2, 3 }, { 1, 2 } })->Unit (benchmark::kMillisecond);

static void BM_PageSwitch_TabFirstVisits (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! hasDisplay (state))
        return;

    const auto tab = tabArg (state);

    // The page's first showing on a new window, or the second for the page shown at start.
    for (auto _ : state)
    {
        state.PauseTiming();
        auto window = readyWindow (state);

        if (window == nullptr)
            break;

        auto frame = frameFor (window->rig.host());
        paintFrame (window->rig.host(), frame);
        window->showTab (previousTab (tab));
        paintFrame (window->rig.host(), frame);
        state.ResumeTiming();

        window->showTab (tab);
        paintFrame (window->rig.host(), frame);

        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_PageSwitch_TabFirstVisits)->ArgsProduct ({ { 0, 1, 2, 3 }, { 1, 2 } })->Iterations (5)->Unit (benchmark::kMillisecond);

static void BM_PageSwitch_Floor_BareTab (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! hasDisplay (state))
        return;

    BareWindow window (scaleArg (state));
    const auto tab = tabArg (state);
    timeShowing (state, window, [&] { window.showTab (previousTab (tab)); }, [&] { window.showTab (tab); });
}
BENCHMARK (BM_PageSwitch_Floor_BareTab)->ArgsProduct ({ { 0, 1, 2, 3 }, { 1, 2 } })->Unit (benchmark::kMillisecond);

namespace
{
    /** The settings page's help page shown from its info button: by the click that ends a press
        (`Step::click`), or the press alone (`Step::press`), which decodes the picture ahead. */
    enum class Step { press, click };

    void timeHelpPage (benchmark::State& state, Step step)
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        const auto window = hasDisplay (state) ? readyWindow (state) : nullptr;

        if (window == nullptr)
            return;

        auto& page = window->main->getSettingsPage();
        auto* info = childButton (page, "btnInfoAssignableButtons");
        auto* help = settingsHelp (page);
        window->showTab (3);

        if (step == Step::press)
        {
            timeShowing (state, window->rig.host(),
                         [&] { help->setVisible (false); info->setState (juce::Button::buttonNormal); },
                         [&] { info->setState (juce::Button::buttonDown); });
            return;
        }

        // The user's press, untimed: the click comes when it ends.
        timeShowing (state, window->rig.host(),
                     [&] { help->setVisible (false); info->setState (juce::Button::buttonDown); },
                     [&] { info->setState (juce::Button::buttonNormal); page.buttonClicked (info); });

        if (! help->isVisible())
            state.SkipWithError ("the info button did not show the help page");
    }
}

static void BM_PageSwitch_HelpPage (benchmark::State& state)
{
    timeHelpPage (state, Step::click);
}
BENCHMARK (BM_PageSwitch_HelpPage)->ArgsProduct ({ { 3 }, { 1, 2 } })->Unit (benchmark::kMillisecond);

// The wait moved from the click to the press: the frame showing the button held down.
static void BM_PageSwitch_HelpPagePress (benchmark::State& state)
{
    timeHelpPage (state, Step::press);
}
BENCHMARK (BM_PageSwitch_HelpPagePress)->ArgsProduct ({ { 3 }, { 1, 2 } })->Unit (benchmark::kMillisecond);

static void BM_PageSwitch_Floor_BareHelpPage (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! hasDisplay (state))
        return;

    BareWindow window (scaleArg (state));
    window.showTab (3);
    timeShowing (state, window, [&] { window.help->setVisible (false); }, [&] { window.help->setVisible (true); });
}
BENCHMARK (BM_PageSwitch_Floor_BareHelpPage)->ArgsProduct ({ { 3 }, { 1, 2 } })->Unit (benchmark::kMillisecond);
