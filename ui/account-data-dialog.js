// Stand-in until the data-choice dialog lands: a choice is never made.
export async function chooseAccountData() {
  return null;
}
