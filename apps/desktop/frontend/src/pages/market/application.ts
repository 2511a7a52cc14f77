// A developer's certification application and what is wrong with it before it is sent.

export const FIELDS = ["developerName", "contactEmail", "companyName", "website", "description"] as const;
export type Field = (typeof FIELDS)[number];
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** What is wrong with an application, by field (the text key of each problem). */
export function applicationProblems(form: Record<Field, string>): Partial<Record<Field, string>> {
  const problems: Partial<Record<Field, string>> = {};
  if (!form.developerName.trim()) problems.developerName = "certification.invalid.developerName";
  if (!form.contactEmail.trim()) problems.contactEmail = "certification.invalid.contactEmailMissing";
  else if (!EMAIL.test(form.contactEmail.trim())) problems.contactEmail = "certification.invalid.contactEmail";
  if (form.website.trim() && !/^https?:\/\/\S+$/.test(form.website.trim())) problems.website = "certification.invalid.website";
  return problems;
}
