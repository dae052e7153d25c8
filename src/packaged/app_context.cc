/*
 * Assembles the context the shell is created from, out of the settings constants and the embedded
 * asset table. run() builds it first and then hides the main window before creating the shell, so
 * the label given here and the one searched for must stay equal.
 */
#include "packaged/app_context.hh"

#include "uvo_settings.hh"

namespace uvo {

AppContext build_app_context() {
  AppContext context;
  context.product_name = settings::product_name;
  context.version = settings::version;
  context.identifier = settings::identifier;
  context.content_security_policy = std::string("default-src 'self'; connect-src 'self' ") +
                                    settings::account_server_origin +
                                    "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  const std::string maker = settings::maker_site;
  context.open_url_allow_list = {
      std::string("https://") + settings::doi_resolver_host + "/*",
      maker + "/uvo/privacy-policy[?]lang=*",
      maker + "/uvo/delete-account[?]lang=*",
      std::string("https://") + settings::google_accounts_host + "/o/oauth2/v2/auth?*",
      settings::bmi_reference,
      settings::community_formula_reference,
  };
  context.windows.push_back(WindowConfig{
      .label = "main",
      .page = "/index.html",
      .title = settings::product_name,
      .width = 1180,
      .height = 800,
      .min_width = 400,
      .min_height = 450,
      .visible = true,
  });
  context.assets = embedded_assets();
  return context;
}

bool hide_main_window(AppContext& context) {
  // Stops at the first match: a second window labelled main would keep its visibility. With no
  // match, nothing changes.
  for (auto& window : context.windows) {
    if (window.label == "main") {
      window.visible = false;
      return true;
    }
  }
  return false;
}

}  // namespace uvo
