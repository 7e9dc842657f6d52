// English texts of the terms screens, the terms section of the settings, the update notice and
// the server's error codes.
export const en: Record<string, string> = {
  "terms.eyebrow": "Before you start",
  "terms.title.first": "Terms of use",
  "terms.title.updated": "The terms of use have changed",
  "terms.title.consents": "Your consents have new editions",
  "terms.lead.first": "Please read the terms. The program starts once you accept them.",
  "terms.lead.updated": "A new edition of the documents is out. Accept it to go on working.",
  "terms.version": "Edition {v0}",
  "terms.fullText": "Full text on the website",
  "terms.agree": "I have read and accept the terms of use",
  "terms.agreeTransitional": "I have read and accept the transitional provisions",
  "terms.consents": "Consents (optional)",
  "terms.crash": "Send anonymous crash reports",
  "terms.crash.hint": "A report describes the error and the system, without your files or texts.",
  "terms.email": "E-mail address for the newsletter",
  "terms.email.bad": "Enter an e-mail address for the newsletter — or clear the newsletter consent.",
  "terms.reask": "The consent “{v0}” has a new edition. Keep it?",
  "terms.reask.keep": "Keep",
  "terms.reask.drop": "Withdraw",
  "terms.reask.unanswered": "Answer each question about the consents.",
  "terms.submit": "Accept and continue",
  "terms.failed": "The acceptance could not be recorded: {v0}",
  "terms.doc.license": "Terms of use",
  "terms.doc.offer": "Public offer",
  "terms.doc.transitional": "Transitional provisions",
  "terms.doc.consent_telemetry": "Anonymous usage statistics",
  "terms.doc.consent_mailing": "Newsletter",
  "terms.text.license":
    "Terms of use of Vorn Rozirari\n\n" +
    "1. The program is provided for personal and professional work with tasks, projects and media files. By installing and running it you accept these terms.\n\n" +
    "2. Your documents and files are kept in the folder you chose on this computer. The program passes them to no one without your action.\n\n" +
    "3. The program contacts the developer's server to check for updates, take support requests and record your consents. Usage statistics and the newsletter are sent only with your consent, which you can withdraw in the settings.\n\n" +
    "4. Paid features are governed by a separate public offer, which must be accepted before the first paid request.\n\n" +
    "5. The program is provided “as is”. The developer fixes reported faults in updates but is not liable for the loss of data that was not saved or copied.\n\n" +
    "6. You may not circumvent the program's protection, pass it off as your own or distribute modified copies.\n\n" +
    "7. A new edition of the terms takes effect once you accept it; until then the program asks you to accept it at start.",
  "terms.text.offer":
    "Public offer for the paid features of Vorn Rozirari\n\n" +
    "1. The offer is made to every user of the program. By accepting it you enter into an agreement on the paid features: generating images, sound, video and text through the developer's service.\n\n" +
    "2. The price of a request is shown before it is sent. Funds are charged only for a completed request; repeating the same request after a failure is not charged twice.\n\n" +
    "3. The results belong to you; you are responsible for requests not infringing the rights of others or the law.\n\n" +
    "4. You can withdraw the acceptance in the settings; the paid features are then unavailable until you accept again.",
  "terms.text.transitional":
    "Transitional provisions\n\n" +
    "You accepted an earlier edition of the terms of use. Under the new edition your documents, settings and earlier consents are kept; the changes concern updates and the paid features. The consents you gave stay in force until you withdraw them.",
  "terms.text.consent_telemetry":
    "I agree that the program sends the developer anonymous statistics: which features are used, how long the workspaces are open, facts about the system. Texts, file names and document contents are not sent. The consent can be withdrawn in the settings.",
  "terms.text.consent_mailing":
    "I agree to receive e-mails about new versions and features of the program at the given address. I can unsubscribe at any time by withdrawing the consent in the settings.",
  "settings.section.terms": "Terms and consents",
  "settings.terms.accepted": "Accepted: edition {v0}, {v1}",
  "settings.terms.notAccepted": "Not accepted",
  "settings.terms.outdated": "A new edition {v0} is out",
  "settings.terms.accept": "Accept…",
  "settings.terms.revoke": "Withdraw",
  "settings.terms.revokeLicense": "Withdraw your acceptance of the terms? The program will ask you to accept them again at once.",
  "settings.terms.read": "Read the text before accepting.",
  "settings.terms.confirm": "Accept",
  "settings.terms.cancel": "Cancel",
  "settings.terms.crash": "Anonymous crash reports",
  "settings.terms.crash.hint": "A crash report is sent without your files or texts.",
  "settings.terms.pending": "Waiting to be sent to the server: {v0}",
  "settings.terms.allSent": "All acceptances and withdrawals have reached the server.",
  "settings.terms.send": "Send now",
  "settings.terms.notices": "Third-party components",
  "settings.terms.noticesOpen": "Open",
  "update.progressLabel": "Downloading the update",
  "update.done": "The update is installed. The new version runs after the program is restarted.",
  "update.notes.title": "What's new: {v0} → {v1}",
  "update.notes.release": "Version {v0}",
  "update.notes.empty": "The server sent no notes for these versions.",
  "update.notes.failed": "The release notes did not load: {v0}",
  "update.notes.offer": "Notes of version {v0}",
  "update.notes.close": "Close",
  "neterr.timeout": "the server did not answer in time",
  "neterr.cert": "the server's certificate failed the check",
  "neterr.dns": "the server's address was not found — check the internet connection",
  "neterr.tls": "a secure connection to the server could not be made",
  "neterr.connect": "the server could not be reached",
  "neterr.other": "the server is unavailable",
  "neterr.cooldown": "the server did not answer lately; the next try in {v0} s",
  "neterr.parse": "the server sent an answer the program cannot read",
  "neterr.http": "the server answered with error {v0}",
  "terms.email.notEmail": "“{v0}” is not an e-mail address: an address like name@example.com is needed.",
};
