// A double of the prompt client for the drivers' tests, which observe the
// screens a driver asks for instead of starting the prompt program. Linked
// before zr_p11, it stands in for the real client there.
#include "engine_doubles.h"
#include "ui.h"

WxDialog::WxDialog(CK_SLOT_ID slotId) : m_slotId(slotId), m_code(0)
{
    zr_test::Prompts().clients.push_back(slotId);
}

int WxDialog::ShowConfirmOnKey()
{
    ++zr_test::Prompts().confirmScreens;
    return 5;
}

void WxDialog::CloseScreen() { ++zr_test::Prompts().closeScreens; }
