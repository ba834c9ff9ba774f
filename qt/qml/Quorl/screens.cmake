# The screens of the module `Quorl`, included by the module's CMakeLists.txt after qt_add_qml_module.
# Components sit at the module's root so that the shared instances Theme and Icons resolve through the
# directory's own qmldir; wallpaper tiles and stickers are resources under :/resources/ and :/stickers/;
# the translation catalogues are compiled at build time into :/i18n/.

find_package(Qt6 6.4 REQUIRED COMPONENTS LinguistTools)

set(QUORL_SCREEN_FILES
  AppButton.qml
  AppDialog.qml
  AppField.qml
  AppFileDialog.qml
  Avatar.qml
  AvatarCropDialog.qml
  CallOverlay.qml
  ChatBackground.qml
  ChatPane.qml
  ChatSearchBar.qml
  ChatTitle.qml
  Composer.qml
  ConnTestDialog.qml
  ConversationList.qml
  DaySeparator.qml
  DeleteConvDialog.qml
  DevicesPage.qml
  DrawerItem.qml
  EmojiPanel.qml
  ErrorLabel.qml
  Icon.qml
  IconButton.qml
  Icons.qml
  ImageViewer.qml
  InfoPanel.qml
  LanguageSwitch.qml
  LoginPage.qml
  Main.qml
  MainDrawer.qml
  MainPage.qml
  MessageList.qml
  MessageDelegate.qml
  MessageFile.qml
  MessageImage.qml
  MessageSticker.qml
  MessageVoice.qml
  MemberPicker.qml
  NewChatPage.qml
  NewGroupPage.qml
  OnboardingPage.qml
  Pages.qml
  ProxyDialog.qml
  QuitDialog.qml
  RegisterPage.qml
  ResetAccountDialog.qml
  SecurityDialog.qml
  SectionTitle.qml
  ServerPage.qml
  ServerTrustDialog.qml
  SetPasswordPage.qml
  SettingSwitch.qml
  SettingsPage.qml
  SheetPage.qml
  StatusTicks.qml
  Theme.qml
  Toast.qml
  TypingIndicator.qml
  UnlockPage.qml
  WelcomePage.qml
  WipedPage.qml
)
set_source_files_properties(Theme.qml Icons.qml Pages.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
qt_target_qml_sources(quorl_qml QML_FILES ${QUORL_SCREEN_FILES})

qt_add_resources(quorl_qml "quorl_screen_assets" PREFIX "/"
  FILES resources/pattern_dark_ink.png resources/pattern_light_ink.png)
# The stickers are PNG already: stored as they are.
set(QUORL_STICKERS)
foreach(n RANGE 1 16)
  string(LENGTH "${n}" digits)
  if(digits EQUAL 1)
    set(n "0${n}")
  endif()
  list(APPEND QUORL_STICKERS stickers/s${n}.png)
endforeach()
qt_add_resources(quorl_qml "quorl_stickers" PREFIX "/" OPTIONS -no-compress FILES ${QUORL_STICKERS})

# lupdate (target update_translations) reads the screens and the controller; lrelease runs at every build.
file(GLOB QUORL_TRANSLATED_QML CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.qml)
file(GLOB QUORL_TRANSLATED_CPP CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/desktop/*.cpp)
list(FILTER QUORL_TRANSLATED_CPP EXCLUDE REGEX "_test\\.cpp$")
qt_add_translations(quorl_qml
  TS_FILES i18n/quorl_zh_CN.ts i18n/quorl_en.ts
  SOURCES ${QUORL_TRANSLATED_QML} ${QUORL_TRANSLATED_CPP}
  LUPDATE_OPTIONS -no-obsolete -locations none
  RESOURCE_PREFIX /i18n)

# Draws the two wallpaper tiles (run by hand when the artwork changes; the PNG files are kept in resources/).
add_executable(quorl_make_patterns EXCLUDE_FROM_ALL resources/make_patterns.cpp)
target_link_libraries(quorl_make_patterns PRIVATE Qt6::Gui)
# Draws the sixteen stickers of the pack "basic" (the same: by hand, the PNG files are kept in stickers/).
add_executable(quorl_make_stickers EXCLUDE_FROM_ALL resources/make_stickers.cpp)
target_link_libraries(quorl_make_stickers PRIVATE Qt6::Gui)

if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
